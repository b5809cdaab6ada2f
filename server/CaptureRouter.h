#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/CaptureListener.h"
#include "server/Connections.h"

class AudioEngine;
namespace boost::asio {
class io_context;
}

// Which audio connection receives captured audio (the claim holder's), and the way the
// audio gets there: the capture thread, having queued a block in the engine, wakes one
// I/O thread (CaptureQueued), which takes whole frames out of the engine in messages of at
// most 4096 bytes and queues them on that connection, where the same thread writes them
// out. One thread hand-off per captured block and no thread of its own: nothing wakes
// while nothing is captured, and a hand-over of the claim starts or joins nothing.
class CaptureRouter final : public CaptureListener {
 public:
  explicit CaptureRouter(AudioEngine& engine);
  ~CaptureRouter();
  CaptureRouter(const CaptureRouter&) = delete;
  CaptureRouter& operator=(const CaptureRouter&) = delete;

  // Starts listening to the engine's capture; the audio is read and sent on `io`'s
  // threads. `io` must outlive the router's Stop.
  void Start(boost::asio::io_context& io);
  // Ends the route and stops listening; prompt (it never waits on a peer).
  void Stop();

  // Makes the connection (or nobody) the capture consumer. Once this returns, no further
  // captured audio goes to the previous one.
  void SetActiveAudio(std::shared_ptr<AudioConnection> connection);
  // SetActiveAudio(nullptr) when the connection is the active one.
  void ClearActiveAudioIf(const std::shared_ptr<AudioConnection>& connection);
  // The connection captured audio goes to now, if any.
  std::shared_ptr<AudioConnection> ActiveAudio();

  // The capture thread's signal: queues one read on an I/O thread unless one is queued
  // already. Allocates nothing and waits on nothing held across I/O.
  void CaptureQueued() noexcept override;

 private:
  struct Reader;
  // On an I/O thread: moves everything queued in the engine to the active connection.
  void SendQueued();

  AudioEngine& engine_;
  std::unique_ptr<Reader> reader_;       // the I/O side: a strand of its own
  std::atomic<bool> readQueued_{false};  // a SendQueued is queued and has not begun
  std::mutex mutex_;                     // guards the members below; held only to swap them or to queue one message
  std::shared_ptr<AudioConnection> active_;
  bool stop_ = true;
};
