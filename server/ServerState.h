#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "server/CaptureRouter.h"
#include "server/ControlHub.h"
#include "server/SessionRegistry.h"

class AudioEngine;

// What the three channels share: the engine, which session holds the audio claim and
// each session's connections, who hears events, and where captured audio goes.
struct ServerState {
  explicit ServerState(AudioEngine& audioEngine) : engine(audioEngine), router(audioEngine) {}

  // The claim and the capture route change together, one change at a time, so the route
  // always leads to the holder's audio connection whatever order pages race in.

  // Moves the claim to the session; when the holder changes, capture follows it and
  // every control connection hears its new claim state.
  void ClaimAudio(const std::string& session);
  // A control connection of the session closed. When it was the session's last and the
  // session held the claim, the claim is released, capture stops and true is returned.
  bool ReleaseClaimOnDeparture(const std::string& session);
  // Registers the session's new audio connection (capture goes to it when the session
  // holds the claim) and returns the one it replaces, if any.
  std::shared_ptr<AudioConnection> AttachAudio(const std::shared_ptr<AudioConnection>& connection);
  // Unregisters a closed audio connection and takes the route from it.
  void DetachAudio(const std::shared_ptr<AudioConnection>& connection);

  AudioEngine& engine;
  SessionRegistry registry;
  ControlHub hub;
  CaptureRouter router;
  std::atomic<std::uint64_t> nextControlId{1};
  // Set by Stop: connections that end now leave the open stream to the engine's own
  // shutdown instead of closing it as a departed client.
  std::atomic<bool> stopping{false};

 private:
  std::mutex claimMutex_;  // taken before the registry's and the router's, never inside them
};
