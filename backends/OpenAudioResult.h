#pragma once

#include <cstdint>
#include <string>

#include "backends/DeviceFormat.h"

// Outcome of IAudioBackend::Open. A failed result has ok false, errorCode and
// errorMessage set and every other field zero. A default-constructed result (all
// zero, both strings empty) is what a caller gets when the backend thread times out.
struct OpenAudioResult {
  bool ok = false;
  std::string errorCode;     // "ALREADY_OPEN", "INVALID_ARGS", "DEVICE_NOT_FOUND", "DEVICE_IN_USE",
                             // "FORMAT_NOT_SUPPORTED", "INTERNAL_ERROR"; empty when ok
  std::string errorMessage;  // empty when ok
  DeviceFormat renderFormat;
  std::uint32_t bufferFrameCount = 0;
  double devicePeriodMs = 0.0;  // bufferFrameCount * 1000 / renderFormat.sampleRate
  bool captureOpen = false;
  DeviceFormat captureFormat;   // all zero when no capture stream is open
};

// A failed result with only the code and message set.
OpenAudioResult MakeOpenFailure(const std::string& code, const std::string& message);
