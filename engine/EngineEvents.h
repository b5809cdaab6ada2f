#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backends/AudioDeviceInfo.h"

#include "backends/ErrorCode.h"
#include "engine/EngineReplies.h"

// The events the engine raises, in the order it raises them.

// The stream closed without a close_audio: the device failed ("device_invalidated"...),
// the page went away ("client_disconnected"), or a reopen failed ("reopen_failed", code).
struct AudioClosedEvent {
  std::string reason;
  std::optional<ErrorCode> code;
};

struct StateChangedEvent {
  EngineState state;
};

// Playback waits for audio: "prefill" after an open, "underrun_resync" after a long gap.
struct BufferingEvent {
  std::string reason;
};

struct PlayingEvent {};

struct UnderrunEvent {
  std::uint64_t count = 0;
  std::uint64_t atMs = 0;
};

// The current backend's devices differ from the ones announced last (or the backend
// changed): the whole list, render devices then capture devices, as list_audio_devices has it.
struct DevicesChangedEvent {
  std::string backend;
  std::vector<AudioDeviceInfo> devices;
};

// The backend's sound service went away or came back.
struct AudioServiceEvent {
  std::string backend;
  bool available = true;
};

using EngineEvent = std::variant<AudioClosedEvent, StateChangedEvent, BufferingEvent, PlayingEvent, UnderrunEvent,
                                 DevicesChangedEvent, AudioServiceEvent>;

// Receives every engine event, in order, on the engine's event thread.
using EventSink = std::function<void(const EngineEvent&)>;
