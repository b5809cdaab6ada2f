#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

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

using EngineEvent = std::variant<AudioClosedEvent, StateChangedEvent, BufferingEvent, PlayingEvent, UnderrunEvent>;

// Receives every engine event, in order, on the engine's event thread.
using EventSink = std::function<void(const EngineEvent&)>;
