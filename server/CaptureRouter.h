#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "server/Connections.h"

class AudioEngine;

// Which audio connection receives captured audio (the claim holder's), and the one
// capture sender thread that moves it from the engine to that connection. The thread
// lives from Start to Stop and follows the route, so a hand-over of the claim starts,
// stops and joins nothing: one connection can never have two senders, and no caller
// waits on a sender.
class CaptureRouter {
 public:
  explicit CaptureRouter(AudioEngine& engine) : engine_(engine) {}
  ~CaptureRouter() { Stop(); }
  CaptureRouter(const CaptureRouter&) = delete;
  CaptureRouter& operator=(const CaptureRouter&) = delete;

  // Starts the sender thread; throws std::system_error when it cannot be made.
  void Start();
  // Ends the route and the sender; the sender never waits on a peer, so this is prompt.
  void Stop();

  // Makes the connection (or nobody) the capture consumer. Once this returns, no further
  // captured audio goes to the previous one.
  void SetActiveAudio(std::shared_ptr<AudioConnection> connection);
  // SetActiveAudio(nullptr) when the connection is the active one.
  void ClearActiveAudioIf(const std::shared_ptr<AudioConnection>& connection);
  // The connection captured audio goes to now, if any.
  std::shared_ptr<AudioConnection> ActiveAudio();

 private:
  void CaptureSendLoop();

  AudioEngine& engine_;
  std::mutex mutex_;  // guards the members below; held only to swap them or to queue one message
  std::shared_ptr<AudioConnection> active_;
  bool stop_ = false;  // the sender's own stop token, never a connection's
  std::thread sender_;
};
