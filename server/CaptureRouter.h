#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "server/Connections.h"

class AudioEngine;

// Which audio connection receives captured audio (the claim holder's), and the one
// capture sender thread that moves it from the engine to that connection.
class CaptureRouter {
 public:
  explicit CaptureRouter(AudioEngine& engine) : engine_(engine) {}
  ~CaptureRouter() { SetActiveAudio(nullptr); }
  CaptureRouter(const CaptureRouter&) = delete;
  CaptureRouter& operator=(const CaptureRouter&) = delete;

  // Makes the connection (or nobody) the capture consumer, replacing the sender thread.
  // Sending never waits on a peer and a waiting sender is woken, so the old one ends at once.
  void SetActiveAudio(std::shared_ptr<AudioConnection> connection);
  // SetActiveAudio(nullptr) when the connection is the active one.
  void ClearActiveAudioIf(const std::shared_ptr<AudioConnection>& connection);

 private:
  void CaptureSendLoop(std::shared_ptr<AudioConnection> connection);

  AudioEngine& engine_;
  std::mutex mutex_;  // guards the two members below
  std::shared_ptr<AudioConnection> active_;
  std::thread sender_;
};
