#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server/CaptureRouter.h"
#include "server/ControlHub.h"
#include "server/SessionRegistry.h"

class AudioEngine;

// What the three channels share: the engine, which session holds the audio claim and
// each session's connections, who hears events, and where captured audio goes.
struct ServerState {
  explicit ServerState(AudioEngine& audioEngine) : engine(audioEngine), router(audioEngine) {}

  // Moves the claim to the session; when the holder changes, capture follows it and
  // every control connection hears its new claim state.
  void ClaimAudio(const std::string& session);

  AudioEngine& engine;
  SessionRegistry registry;
  ControlHub hub;
  CaptureRouter router;
  std::atomic<std::uint64_t> nextControlId{1};
  // Set by Stop: connections that end now leave the open stream to the engine's own
  // shutdown instead of closing it as a departed client.
  std::atomic<bool> stopping{false};
};
