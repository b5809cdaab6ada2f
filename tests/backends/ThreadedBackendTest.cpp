// The frame every backend is built on, with a backend whose own part only records what
// the frame asked of it: the checked open request, the stream opened after its caller gave
// up, commands that throw, an unusable start, the failure close an audio thread hands over
// (and one that arrives after its stream was replaced), and a backend's own schedule
// between commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backends/ThreadedBackend.h"
#include "base/LogSinks.h"
#include "support/OpenRequest.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using testsupport::OpenRequest;
using testsupport::WaitFor;
using Lines = std::vector<std::string>;

class RecordingBackend : public ThreadedBackend {
 public:
  // The time-out limits how long a caller waits for its command; the long default keeps tests that
  // are not about time-outs from hitting it.
  explicit RecordingBackend(std::chrono::milliseconds timeout = 5000ms, bool usable = true)
      : ThreadedBackend("RecordingBackend", "RecordingBackend[mode]", "recording", timeout), usable_(usable) {}
  // The thread has to stop here, while the overridden hooks and the members they use still exist;
  // in the base destructor they would already be gone.
  ~RecordingBackend() override { Disable(); }

  using ThreadedBackend::RequestFailureClose;

  // What the frame asked, in order: "start", "open", "close <reason>", "wake", "stop".
  Lines Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool Called(const std::string& call) {
    const Lines calls = Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // Whether every hook ran on the backend's own thread.
  bool AllOnBackendThread() const { return !offThread_; }
  bool IsOpen() const { return open_; }
  // The number the frame gave the stream opened last, as a backend keeps it for its audio
  // thread.
  std::uint64_t OpenedStream() const { return opened_; }

  // Decides each OpenStream (the default opens).
  std::function<OpenAudioResult(const OpenAudioConfig&)> onOpen;
  // Runs when the frame asks whether a stream is open, which it does first as it takes up
  // an open request.
  std::function<void()> onOpenCheck;
  // How many times the backend wants its thread between commands.
  std::atomic<int> wakesWanted{0};

 private:
  void Record(const std::string& call) {
    // The first hook to run defines the backend thread, and a later hook on a different one sets
    // offThread_ for good. A default-constructed id stands for no thread.
    if (thread_ == std::thread::id{}) thread_ = std::this_thread::get_id();
    if (std::this_thread::get_id() != thread_) offThread_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }

  bool StartOnThread() override {
    Record("start");
    return usable_;
  }
  void StopOnThread() override { Record("stop"); }
  std::vector<AudioDeviceInfo> RenderDevicesOnThread() override { return {{"spk", "Speakers", true, "render"}}; }
  std::vector<AudioDeviceInfo> CaptureDevicesOnThread() override { return {{"mic", "Microphone", true, "capture"}}; }
  bool StreamOpen() const override {
    if (onOpenCheck) onOpenCheck();
    return open_;
  }
  OpenAudioResult OpenStream(const OpenAudioConfig& config) override {
    Record("open");
    opened_ = OpeningStream();
    OpenAudioResult result;
    if (onOpen) {
      result = onOpen(config);
    } else {
      result.ok = true;
    }
    open_ = result.ok;
    return result;
  }
  void CloseStream(const std::string& reason) override {
    Record("close " + reason);
    open_ = false;
  }
  std::optional<std::chrono::steady_clock::time_point> NextWake() override {
    if (wakesWanted <= 0) return std::nullopt;
    return std::chrono::steady_clock::now() + 5ms;
  }
  void OnWake() override {
    Record("wake");
    --wakesWanted;
  }

  const bool usable_;
  std::atomic<bool> open_{false};  // backend thread; read by the test through StreamOpen's effect
  std::atomic<std::uint64_t> opened_{0};
  std::thread::id thread_;
  std::atomic<bool> offThread_{false};
  std::mutex mutex_;
  Lines calls_;
};

// Log lines as "LEVEL message" (the level padded to five), written while `fn` runs.
template <class Fn>
Lines LogLines(Fn&& fn) {
  ScopedLogCapture capture;
  fn();
  return capture.Lines();
}

// An open stream is reported before the arguments are looked at, and a rejected request never
// reaches OpenStream. Capture channels matter only when a capture device is named.
TEST(ThreadedBackend, ChecksTheOpenRequestBeforeTheBackendSeesIt) {
  struct Case {
    const char* what;
    bool alreadyOpen;
    OpenAudioConfig request;
    const char* code;  // "" when it reaches the backend and opens
  };
  const Case cases[] = {
      {"playback only", false, OpenRequest("spk"), ""},
      {"capture channels without a capture device are ignored", false, OpenRequest("spk", std::nullopt, 48000, 2, 0),
       ""},
      {"no rate", false, OpenRequest("spk", std::nullopt, 0), "INVALID_ARGS"},
      {"no playback channels", false, OpenRequest("spk", std::nullopt, 48000, 0), "INVALID_ARGS"},
      {"capture without channels", false, OpenRequest("spk", "mic", 48000, 2, 0), "INVALID_ARGS"},
      {"a second open", true, OpenRequest("spk"), "ALREADY_OPEN"},
      {"a second open comes first, even when the request is bad", true, OpenRequest("spk", std::nullopt, 0),
       "ALREADY_OPEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new backend for each row keeps a stream opened by one case from making the next
    // ALREADY_OPEN.
    RecordingBackend backend;
    LogLines([&] { backend.Enable(); });
    if (c.alreadyOpen) {
      ASSERT_TRUE(backend.Open(OpenRequest("spk")).ok);
    }
    const auto opens = [&] {
      const Lines calls = backend.Calls();
      return std::count(calls.begin(), calls.end(), "open");
    };
    // In the ALREADY_OPEN rows the first open has been counted already, so only the difference
    // tells whether the tested request got through.
    const auto before = opens();
    OpenAudioResult result;
    const Lines lines = LogLines([&] { result = backend.Open(c.request); });
    EXPECT_EQ(std::string(ErrorCodeName(result.errorCode)), c.code);
    EXPECT_EQ(result.ok, std::string(c.code).empty());
    EXPECT_EQ(opens() - before, std::string(c.code).empty() ? 1 : 0) << "the backend saw only a checked request";
    if (!result.ok) {
      // A rejection writes exactly one warning, with the same code and message that the caller
      // receives.
      EXPECT_EQ(lines, Lines{std::string("WARN  RecordingBackend: ") + c.code + ": " + result.errorMessage});
    }
  }
}

TEST(ThreadedBackend, AStreamOpenedAfterItsCallerGaveUpIsClosedAgain) {
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "the late open succeeds" : "the late open fails");
    // With 50 ms the caller gives up while onOpen is still blocked on the backend thread.
    RecordingBackend backend(50ms);
    LogLines([&] { backend.Enable(); });
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    backend.onOpen = [&](const OpenAudioConfig&) {
      std::unique_lock<std::mutex> lock(mutex);
      released.wait(lock, [&] { return release; });
      OpenAudioResult result;
      result.ok = opens;
      return result;
    };
    // Installed before the open, because the warning is written later by the backend thread, after
    // the caller has already returned.
    ScopedLogCapture capture;
    const OpenAudioResult timedOut = backend.Open(OpenRequest("spk"));
    EXPECT_FALSE(timedOut.ok);
    EXPECT_EQ(timedOut.errorCode, ErrorCode::Unset) << "the caller is told nothing opened";
    {
      // Changing the flag under the mutex keeps the waiting hook from missing the notification
      // between its check and its sleep.
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    released.notify_all();
    // Queued behind the late open, so it runs after the open and its clean-up.
    backend.Close();
    const auto closes = [&] {
      const Lines calls = backend.Calls();
      return std::count(calls.begin(), calls.end(), "close client_request");
    };
    // A late success is closed twice, once by the clean-up and once by the explicit Close. A late
    // failure leaves only the explicit one, which reaches CloseStream even with no stream open.
    // The closes happen on another thread, hence the polling.
    ASSERT_TRUE(WaitFor([&] { return closes() == (opens ? 2 : 1); }));
    const Lines lines = capture.Lines();
    const std::string warning =
        "WARN  RecordingBackend: an open finished after its caller had timed out; closing that stream.";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), opens ? 1 : 0);
  }
}

TEST(ThreadedBackend, ACommandThatThrowsIsLoggedAndTheThreadGoesOn) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    const char* line;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("device on fire"); },
       "ERROR RecordingBackend: command work() threw: device on fire"},
      {"anything else", [] { throw 42; }, "ERROR RecordingBackend: command work() threw: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingBackend backend(2000ms);
    LogLines([&] { backend.Enable(); });
    backend.onOpen = [&](const OpenAudioConfig&) -> OpenAudioResult {
      c.raise();
      // Not reached, since raise throws; it only gives the lambda a value to return.
      return {};
    };
    OpenAudioResult result;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LogLines([&] { result = backend.Open(OpenRequest("spk")); }), Lines{c.line});
    // The time-out is 2000 ms, so returning within one second shows that the exception itself
    // released the caller.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the caller did not wait out its time-out";
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(backend.ListRenderDevices().size(), 1u) << "the next command still runs";
  }
}

TEST(ThreadedBackend, AnUnusableBackendAnswersEveryCommandAtOnceWithDefaults) {
  RecordingBackend backend(2000ms, /*usable=*/false);
  LogLines([&] { backend.Enable(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(backend.Open(OpenRequest("spk")).ok);
  // The hook would have returned one device, so an empty list shows that the default was used.
  EXPECT_TRUE(backend.ListRenderDevices().empty());
  EXPECT_TRUE(backend.ListCaptureDevices().empty());
  backend.Close();
  // One command waiting out its 2000 ms would already break this limit for all four together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(LogLines([&] { backend.Disable(); }),
            Lines{"INFO  RecordingBackend[mode]: disabled (backend thread stopped)"});
  EXPECT_EQ(backend.Calls(), Lines{"start"}) << "no command ran, and there was nothing to stop";
}

TEST(ThreadedBackend, StartsRunsAndStopsEverythingOnItsOwnThread) {
  RecordingBackend backend;
  EXPECT_EQ(LogLines([&] { backend.Enable(); }),
            Lines{"INFO  RecordingBackend[mode]: enabled (backend thread starting)"});
  EXPECT_TRUE(LogLines([&] { backend.Enable(); }).empty()) << "enabling twice keeps the running thread";
  ASSERT_TRUE(backend.Open(OpenRequest("spk")).ok);
  backend.Close();
  EXPECT_EQ(backend.ListCaptureDevices().front().deviceId, "mic");
  EXPECT_EQ(LogLines([&] { backend.Disable(); }),
            Lines{"INFO  RecordingBackend[mode]: disabled (backend thread stopped)"});
  EXPECT_TRUE(LogLines([&] { backend.Disable(); }).empty());
  // The repeated Enable and Disable add no second "start" or "stop". Listing devices is missing
  // because those hooks record nothing.
  EXPECT_EQ(backend.Calls(), (Lines{"start", "open", "close client_request", "stop"}));
  EXPECT_TRUE(backend.AllOnBackendThread());
}

TEST(ThreadedBackend, AFailureCloseRunsOncePerStreamOnTheBackendThread) {
  RecordingBackend backend;
  LogLines([&] { backend.Enable(); });
  for (int stream = 1; stream <= 2; ++stream) {
    SCOPED_TRACE(stream);
    ASSERT_TRUE(backend.Open(OpenRequest("spk")).ok);
    // Several audio threads find the device gone at once.
    const std::uint64_t opened = backend.OpenedStream();
    std::vector<std::thread> audio;
    for (int i = 0; i < 4; ++i) audio.emplace_back([&] { backend.RequestFailureClose(opened); });
    for (auto& thread : audio) thread.join();
    backend.ListRenderDevices();  // queued after the close
    const Lines calls = backend.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close device_invalidated"), stream);
  }
  EXPECT_TRUE(backend.AllOnBackendThread());
}

// The page closes and reopens while the old device fails: the old stream's audio thread
// hands its close over only after the close and the new open are on the backend thread's
// queue (the engine's close timed out, or the audio thread was slow), so the backend thread
// takes it up after the new stream opened. It must close nothing, and must not use up the
// new stream's own failure close.
TEST(ThreadedBackend, AFailureCloseOfAReplacedStreamLeavesTheNewStreamOpen) {
  enum class When { TakingUpTheOpen, DuringTheOpen, AfterTheOpen };
  struct Case {
    const char* what;
    When when;
  };
  const Case cases[] = {
      {"as the backend thread takes up the new open", When::TakingUpTheOpen},
      {"while the new stream opens", When::DuringTheOpen},
      {"after the new stream opened", When::AfterTheOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingBackend backend;
    LogLines([&] { backend.Enable(); });
    ASSERT_TRUE(backend.Open(OpenRequest("spk")).ok);
    const std::uint64_t old = backend.OpenedStream();
    backend.Close();
    // The old stream's audio thread, once.
    bool handedOver = false;
    const auto oldAudioThread = [&] {
      if (handedOver) return;
      handedOver = true;
      std::thread([&] { backend.RequestFailureClose(old); }).join();
    };
    if (c.when == When::TakingUpTheOpen) backend.onOpenCheck = oldAudioThread;
    if (c.when == When::DuringTheOpen) {
      backend.onOpen = [&](const OpenAudioConfig&) {
        oldAudioThread();
        OpenAudioResult result;
        result.ok = true;
        return result;
      };
    }
    ASSERT_TRUE(backend.Open(OpenRequest("spk")).ok);
    if (c.when == When::AfterTheOpen) oldAudioThread();
    ASSERT_TRUE(handedOver);
    backend.ListRenderDevices();  // queued after the handed-over close
    EXPECT_TRUE(backend.IsOpen()) << "the old stream's failure closed the new one";
    EXPECT_EQ(backend.Calls(), (Lines{"start", "open", "close client_request", "open"}));

    // The new stream's own device fails next.
    std::thread([&] { backend.RequestFailureClose(backend.OpenedStream()); }).join();
    backend.ListRenderDevices();
    EXPECT_FALSE(backend.IsOpen()) << "the new stream's own failure close was lost";
    const Lines calls = backend.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close device_invalidated"), 1);
  }
}

TEST(ThreadedBackend, ABackendsOwnScheduleWakesItsThreadBetweenCommands) {
  RecordingBackend backend;
  // Set before Enable, so the new thread finds a schedule the first time it asks; no command is
  // sent that would wake it otherwise.
  backend.wakesWanted = 3;
  LogLines([&] { backend.Enable(); });
  ASSERT_TRUE(WaitFor([&] { return backend.wakesWanted == 0; }));
  EXPECT_TRUE(backend.Open(OpenRequest("spk")).ok) << "commands still run";
  const Lines calls = backend.Calls();
  // Exactly three: once the count reaches zero NextWake gives no time, and the Open in between
  // must not cause an extra wake.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "wake"), 3);
  EXPECT_TRUE(backend.AllOnBackendThread());
}

}  // namespace
