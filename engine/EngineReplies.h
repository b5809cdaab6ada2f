#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/AudioDeviceInfo.h"
#include "backends/BackendDescriptor.h"
#include "backends/DeviceFormat.h"
#include "engine/EngineResult.h"
#include "engine/OpusJitterBuffer.h"
#include "engine/StreamRequest.h"

// The values the engine's calls reply with. server/ turns them into the wire's JSON.

struct BackendList {
  std::vector<BackendDescriptor> backends;  // registry order
  std::string current;
};

struct BackendSelected {
  std::string backend;
};

// A device the page selected, as the engine keeps (and stores) it: the id and the stream
// parameters kept with it.
struct DeviceChoice {
  std::string deviceId;
  std::optional<std::int64_t> channels;
  std::optional<std::string> codec;  // playback only
  // Every other member the stored selection had (a page's own, or one this version does not
  // know), as JSON object text, "" for none: the selection goes back to the file and out
  // in the state object whole.
  std::string otherMembers{};
};

// The engine's settings and the devices it resolved.
struct EngineState {
  std::string backend;
  std::uint32_t sampleRate = 48000;
  std::uint32_t jitterBufferMs = 0;
  AdaptiveJitterBufferConfig adaptive;
  // Absent while no device of that direction is resolved; otherwise the stored selection
  // (or an empty one) with the resolved device's id.
  std::optional<DeviceChoice> playback;
  std::optional<DeviceChoice> capture;
  // Which directions have no selection of their own and so follow the system default.
  // Not part of the state object: get_state and select_devices reply with it beside it.
  struct FollowsDefault {
    bool playback = true;
    bool capture = true;
  } followsDefault;
};

// What open_audio opened.
struct StreamOpened {
  std::uint32_t sampleRate = 0;
  std::uint32_t jitterBufferMs = 0;
  AdaptiveJitterBufferConfig adaptive;
  std::uint16_t playbackChannels = 0;
  Codec codec = Codec::F32;
  DeviceFormat renderFormat;
  std::uint32_t bufferFrameCount = 0;
  double devicePeriodMs = 0.0;
  struct Capture {
    std::uint16_t channels = 0;
    DeviceFormat format;
  };
  std::optional<Capture> capture;  // when a capture stream opened
};

struct JitterBufferSetting {
  std::uint32_t jitterBufferMs = 0;
  AdaptiveJitterBufferConfig adaptive;
};

struct MuteState {
  bool playbackMuted = false;
  bool captureMuted = false;
};

// What both statistics replies say of the playback stream; the other fields only while it
// is open.
struct StreamStats {
  bool open = false;
  Codec codec = Codec::F32;
  std::uint32_t jitterBufferMs = 0;
  bool adaptive = false;
  std::uint64_t underruns = 0;
  // Included in `underruns`: Opus periods the decoder thread fell behind on. Kept apart for
  // diagnosis; a speech fall counts once whatever the machine's load.
  std::uint64_t lateDecodeUnderruns = 0;
  // Latency the page can see, in ms: the playback queue ahead of the device (an Opus
  // stream's: what NetEq and the decoder hold), the device's own, what the queue's level
  // control spliced out and in; the same for capture while it is open.
  double queueMs = 0.0;
  double deviceLatencyMs = 0.0;
  double queueTrimmedMs = 0.0;
  double queueStretchedMs = 0.0;
  std::optional<double> captureQueueMs;
  std::optional<double> captureDeviceLatencyMs;
};

struct PlaybackStats {
  StreamStats stream;
  struct Opus {
    std::uint64_t packetsReceived = 0;
    OpusJitterBuffer::Delays delays;
  };
  std::optional<Opus> opus;  // open Opus streams
};

struct DecoderStats {
  StreamStats stream;
  std::optional<OpusJitterBuffer::Stats> opus;  // open Opus streams
};

// Per channel, since the previous snapshot, in dBFS.
struct ChannelLevel {
  float level = 0.0f;
  float peak = 0.0f;
};

struct LevelsSnapshot {
  std::vector<ChannelLevel> playback;  // "rx" on the wire
  std::vector<ChannelLevel> capture;   // "tx" on the wire
};

// The engine's log text of a format ("48000Hz/2ch/f32"); never mentions valid bits.
std::string FormatText(const DeviceFormat& format);
// "f32", "s16", "s24", ...
std::string SampleFormatName(const DeviceFormat& format);
