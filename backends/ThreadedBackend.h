#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/BackendCallbacks.h"
#include "backends/IAudioBackend.h"
#include "base/WorkerThread.h"

// The frame every backend is built on: an IAudioBackend whose device work runs on a
// thread of its own (base/WorkerThread). The frame starts and stops that thread, forwards
// each command to it and waits at most the command time-out, checks an open request once,
// closes a stream whose open finished after its caller gave up, runs the queued commands
// (a command that throws is logged and the thread goes on) and keeps the engine's
// callbacks. A backend adds what is its own: the set-up and tear-down of its thread, its
// device lists, opening and closing its stream, all run on the backend thread.
//
// A backend's destructor calls Disable() first: the thread's tear-down uses the
// backend's own members, which are gone by the time this frame is destroyed.
class ThreadedBackend : public IAudioBackend {
 public:
  // `name` starts the backend's log lines ("PulseBackend: ..."); `label` names it in the
  // enabled and disabled lines (a backend with several modes names its mode there);
  // `threadName` is its thread's name.
  ThreadedBackend(std::string name, std::string label, std::string threadName,
                  std::chrono::milliseconds commandTimeout);

  ThreadedBackend(const ThreadedBackend&) = delete;
  ThreadedBackend& operator=(const ThreadedBackend&) = delete;

  void Enable() final;
  void Disable() final;
  std::vector<AudioDeviceInfo> ListRenderDevices() final;
  std::vector<AudioDeviceInfo> ListCaptureDevices() final;
  OpenAudioResult Open(const OpenAudioConfig& config) final;
  void Close() final;
  void SetRenderCallback(RenderCallback callback) final;
  void SetCaptureCallback(CaptureCallback callback) final;
  void SetErrorCallback(ErrorCallback callback) final;

 protected:
  const std::string& Name() const { return name_; }
  const std::string& Label() const { return label_; }
  WorkerThread& Thread() { return thread_; }
  // Audio threads take the callback for each call (see BackendCallbacks).
  const BackendCallbacks& Callbacks() const { return callbacks_; }

  // A failed open: logged as a warning with the code, and the result the page gets.
  OpenAudioResult Fail(ErrorCode code, const std::string& message) const;

  // Every open request that reaches OpenStream gets the next stream number (from 1). The
  // backend reads it in OpenStream and keeps it with the state its audio or loop thread
  // reads, so that thread names its own stream, never one opened after it.
  std::uint64_t OpeningStream() const { return stream_; }

  // From an audio or loop thread that found the device of `stream` gone: that stream is
  // closed on the backend thread (CloseStream("device_invalidated")), once, so the audio
  // thread never waits for the commands running there; asking allocates nothing. The
  // close runs before the next command the thread takes up; when a close and a new open
  // ran in between, `stream` is no longer the open one and nothing is closed.
  void RequestFailureClose(std::uint64_t stream);
  bool FailureCloseRequested(std::uint64_t stream) const { return failureCloseFor_.load() >= stream; }

  // Tells the engine that the backend closed the stream by itself.
  void ReportStreamError(const std::string& reason) const;

 private:
  // The backend's own part; each runs on the backend thread.

  // Set-up as the thread starts. False leaves the backend unusable: every command then
  // completes at once without running (callers get defaults), and StopOnThread is not called.
  virtual bool StartOnThread() { return true; }
  // Tear-down once the thread is asked to stop, after the last commands ran.
  virtual void StopOnThread() {}
  virtual std::vector<AudioDeviceInfo> RenderDevicesOnThread() = 0;
  virtual std::vector<AudioDeviceInfo> CaptureDevicesOnThread() = 0;
  virtual bool StreamOpen() const = 0;
  // Opens a checked request (rates and channel counts set) while no stream is open.
  virtual OpenAudioResult OpenStream(const OpenAudioConfig& config) = 0;
  // Closes whatever is open ("client_request", "shutdown" or "device_invalidated");
  // nothing open, nothing to do.
  virtual void CloseStream(const std::string& reason) = 0;
  // A backend that keeps a schedule beside its commands: when it next wants its thread
  // (nothing: only for commands), and what it does then.
  virtual std::optional<std::chrono::steady_clock::time_point> NextWake() { return std::nullopt; }
  virtual void OnWake() {}

  void ThreadMain();
  OpenAudioResult CheckedOpen(const OpenAudioConfig& config);

  const std::string name_;
  const std::string label_;
  const std::string threadName_;
  WorkerThread thread_;
  BackendCallbacks callbacks_;
  std::uint64_t stream_ = 0;  // backend thread: the stream opened (or being opened) last
  // The newest stream whose failure close was asked; an older one's request is stale.
  std::atomic<std::uint64_t> failureCloseFor_{0};
  std::uint64_t failureCloseRun_ = 0;  // backend thread: the last request it has acted on
};
