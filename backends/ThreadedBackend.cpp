#include "backends/ThreadedBackend.h"

#include <exception>
#include <functional>
#include <utility>

#include "base/Log.h"

ThreadedBackend::ThreadedBackend(std::string name, std::string label, std::string threadName,
                                 std::chrono::milliseconds commandTimeout)
    : name_(std::move(name)), label_(std::move(label)), threadName_(std::move(threadName)), thread_(commandTimeout) {}

void ThreadedBackend::Enable() {
  if (thread_.Running()) return;  // enabling twice is a programming error; keep the running thread
  Log(LogLevel::Info, label_ + ": enabled (backend thread starting)");
  thread_.Start([this] { ThreadMain(); }, threadName_);
}

void ThreadedBackend::Disable() {
  // The stop is requested before the thread check, so a call made on the backend thread still ends
  // the loop; only the join is skipped, since a thread cannot join itself.
  thread_.RequestStop();
  if (!thread_.Running()) return;
  if (thread_.IsCurrentThread()) {
    Log(LogLevel::Error, label_ + ": Disable called on the backend thread");
    return;
  }
  thread_.Join();
  Log(LogLevel::Info, label_ + ": disabled (backend thread stopped)");
}

std::vector<AudioDeviceInfo> ThreadedBackend::ListRenderDevices() {
  return thread_.Run<std::vector<AudioDeviceInfo>>([this] { return RenderDevicesOnThread(); });
}

std::vector<AudioDeviceInfo> ThreadedBackend::ListCaptureDevices() {
  return thread_.Run<std::vector<AudioDeviceInfo>>([this] { return CaptureDevicesOnThread(); });
}

OpenAudioResult ThreadedBackend::Open(const OpenAudioConfig& config) {
  return thread_.Run<OpenAudioResult>(
      [this, config] { return CheckedOpen(config); },
      [this](OpenAudioResult& late) {
        // The caller stopped waiting and was told nothing opened: a stream opened now
        // would play unowned, so it is closed again.
        if (!late.ok) return;
        Log(LogLevel::Warn, name_ + ": an open finished after its caller had timed out; closing that stream.");
        CloseStream("client_request");
      });
}

void ThreadedBackend::Close() {
  // The returned bool only gives Run a value to carry; nobody reads it.
  thread_.Run<bool>([this] {
    CloseStream("client_request");
    return true;
  });
}

void ThreadedBackend::SetRenderCallback(RenderCallback callback) { callbacks_.SetRender(std::move(callback)); }

void ThreadedBackend::SetCaptureCallback(CaptureCallback callback) { callbacks_.SetCapture(std::move(callback)); }

void ThreadedBackend::SetErrorCallback(ErrorCallback callback) { callbacks_.SetError(std::move(callback)); }

OpenAudioResult ThreadedBackend::Fail(ErrorCode code, const std::string& message) const {
  Log(LogLevel::Warn, name_ + ": " + ErrorCodeName(code) + ": " + message);
  return MakeOpenFailure(code, message);
}

void ThreadedBackend::RequestFailureClose(std::uint64_t stream) {
  std::uint64_t asked = failureCloseFor_.load();
  do {
    if (asked >= stream) return;  // asked already, or a newer stream has replaced this one
  } while (!failureCloseFor_.compare_exchange_weak(asked, stream));
  // A nudge, not a posted command: it allocates nothing, and the thread finds the request
  // in failureCloseFor_.
  thread_.Nudge();
}

void ThreadedBackend::ReportStreamError(const std::string& reason) const {
  const auto callback = callbacks_.Error();
  if (callback && *callback) (*callback)(reason);
}

// ---------------------------------------------------------------- backend thread

OpenAudioResult ThreadedBackend::CheckedOpen(const OpenAudioConfig& config) {
  if (StreamOpen()) return Fail(ErrorCode::AlreadyOpen, "An audio stream is already open; call close_audio first.");
  if (config.sampleRate == 0 || config.renderChannels == 0 || (config.captureDeviceId && config.captureChannels == 0)) {
    return Fail(ErrorCode::InvalidArgs, "sampleRate and channel counts must be > 0.");
  }
  ++stream_;
  return OpenStream(config);
}

void ThreadedBackend::ThreadMain() {
  if (!StartOnThread()) {
    while (thread_.WaitForWork()) thread_.DiscardCommands();
    return;
  }
  const auto runOne = [this](const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& e) {
      Log(LogLevel::Error, name_ + ": command work() threw: " + e.what());
    } catch (...) {
      Log(LogLevel::Error, name_ + ": command work() threw: unknown exception");
    }
  };
  // A failure close an audio thread asked for goes before the next command, so whatever
  // is queued after the request sees the stream closed; a close and a new open that ran
  // since leave the old stream's request with nothing to close.
  const auto runAskedFailureClose = [this, &runOne] {
    const std::uint64_t asked = failureCloseFor_.load();
    if (asked == failureCloseRun_) return;
    failureCloseRun_ = asked;
    if (asked == stream_) runOne([this] { CloseStream("device_invalidated"); });
  };
  const auto runCommand = [&](const std::function<void()>& work) {
    runAskedFailureClose();
    runOne(work);
  };
  for (;;) {
    if (const auto wake = NextWake()) {
      const WorkerThread::Wake why = thread_.WaitForWorkUntil(*wake);
      if (why == WorkerThread::Wake::Stop) break;
      runAskedFailureClose();
      if (why == WorkerThread::Wake::Deadline) {
        OnWake();
      } else {
        thread_.DrainCommands(runCommand);
      }
    } else {
      if (!thread_.WaitForWork()) break;
      runAskedFailureClose();
      thread_.DrainCommands(runCommand);
    }
  }
  StopOnThread();
}
