#pragma once

#include <cstdint>
#include <vector>

#include "platform/coreaudio/Types.h"
#include "platform/coreaudio/WaveFormat.h"

namespace platform::sim {

// One initialised stream on an endpoint, as a test sees it.
struct SimStreamInfo {
  coreaudio::ShareMode mode = coreaudio::ShareMode::Shared;
  bool lowLatency = false;
  coreaudio::WaveFormat format;
  std::uint32_t bufferFrames = 0;
  std::uint32_t periodFrames = 0;
  std::int64_t bufferDuration = 0;  // as initialised, 100-ns units
  std::int64_t periodicity = 0;
  bool raw = false;
  bool running = false;
  bool invalidated = false;
  std::uint64_t periodsElapsed = 0;  // device periods since Start
  std::uint64_t eventsSignalled = 0;
  std::uint64_t underrunFrames = 0;  // render: silence the device had to play
  // Render: events the client answered more than a period after they reached it, or not
  // before the next one. Only such periods can underrun a client that answers its events;
  // on a busy machine the client's own thread may be that late.
  std::uint64_t lateClientPeriods = 0;
  std::uint64_t overwrittenFrames = 0;  // exclusive render: queued audio replaced before it played
};

// What a render endpoint played most recently (its latest stream), oldest first.
struct SimPlayedAudio {
  coreaudio::WaveFormat format;
  std::vector<std::uint8_t> bytes;  // at most the kept history, whole frames
  std::uint64_t totalFrames = 0;    // every frame played since the stream was initialised
};

}  // namespace platform::sim
