#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::audiograph {

// Encoding subtypes.
inline constexpr const char* kSubtypePcm = "PCM";
inline constexpr const char* kSubtypeFloat = "Float";

// An audio encoding; CreatePcm gives an integer PCM container, which callers may turn
// into float by setting the subtype.
struct AudioEncodingProperties {
  std::uint32_t sampleRate = 0;
  std::uint32_t channelCount = 0;
  std::uint32_t bitsPerSample = 0;
  std::string subtype;

  static AudioEncodingProperties CreatePcm(std::uint32_t sampleRate, std::uint32_t channelCount,
                                           std::uint32_t bitsPerSample) {
    return {sampleRate, channelCount, bitsPerSample, kSubtypePcm};
  }
};

// One entry of a device enumeration: the device interface path and its display name.
struct DeviceInformation {
  std::string id;
  std::string name;
};

// Values as the platform numbers them.
enum class AudioRenderCategory : std::int32_t { Other = 0, Communications = 3, Media = 11 };
enum class MediaCategory : std::int32_t { Other = 0, Communications = 1, Media = 2 };
enum class QuantumSizeSelectionMode : std::int32_t { SystemDefault = 0, LowestLatency = 1, ClosestToDesired = 2 };
enum class AudioGraphCreationStatus : std::int32_t {
  Success = 0,
  DeviceNotAvailable = 1,
  FormatNotSupported = 2,
  UnknownFailure = 3
};
enum class AudioDeviceNodeCreationStatus : std::int32_t {
  Success = 0,
  DeviceNotAvailable = 1,
  FormatNotSupported = 2,
  UnknownFailure = 3,
  AccessDenied = 4
};
enum class AudioBufferAccessMode : std::int32_t { Read = 0, ReadWrite = 1, Write = 2 };

struct AudioGraphSettings {
  AudioRenderCategory audioRenderCategory = AudioRenderCategory::Media;
  QuantumSizeSelectionMode quantumSizeSelectionMode = QuantumSizeSelectionMode::SystemDefault;
  AudioEncodingProperties encodingProperties;
  std::optional<DeviceInformation> primaryRenderDevice;  // empty: the default device
};

// Names one event registration; 0 is never handed out.
using EventToken = std::int64_t;

}  // namespace platform::audiograph
