// The render and capture callbacks allocate nothing once a stream is open, and the Opus
// jitter buffer allocates nothing beyond what NetEq itself does. This executable replaces
// the global allocation functions to count every allocation made on the calling thread
// while a callback (or a decoding step) runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <malloc.h>
#endif
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include "backends/ThreadedBackend.h"
#include "backends/wasapi/WasapiTimingDiagnostics.h"
#include "base/LogSinks.h"
#include "base/RealtimeLog.h"

#include "engine/AudioEngine.h"
#include "server/CaptureRouter.h"
#include "support/OpenRequest.h"
#include "support/OpusMessages.h"
#include "support/OpusPackets.h"
#include "support/WaitFor.h"
#include "support/WireEngine.h"
// The sound-server backend exists on Linux only.
#if defined(__linux__)
#include "backends/pulse/PulseBackend.h"
#include "support/pulse/PrivatePulseServer.h"
#endif

namespace {

thread_local bool t_counting = false;
std::atomic<int> g_allocations{0};
// The pulse backend's loop thread marks itself; while the window is open, everything it
// allocates is counted, not only what happens inside the engine's callbacks.
thread_local bool t_pulseLoop = false;
std::atomic<bool> g_pulseWindow{false};
std::atomic<int> g_pulseLoopAllocations{0};
std::atomic<bool> g_pulseProbe{false};  // one allocation on the loop thread, to show it is seen

void* CountedAlloc(std::size_t size) {
  if (t_counting) g_allocations.fetch_add(1);
  if (t_pulseLoop && g_pulseWindow.load(std::memory_order_relaxed)) g_pulseLoopAllocations.fetch_add(1);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Over-aligned objects (alignas beyond the default) come through these.
void* CountedAlignedAlloc(std::size_t size, std::align_val_t align) {
  if (t_counting) g_allocations.fetch_add(1);
  if (t_pulseLoop && g_pulseWindow.load(std::memory_order_relaxed)) g_pulseLoopAllocations.fetch_add(1);
  const std::size_t a = static_cast<std::size_t>(align);
  const std::size_t rounded = size == 0 ? a : (size + a - 1) / a * a;
#ifdef _WIN32
  // The Microsoft C runtime has no aligned_alloc; its aligned blocks need _aligned_free.
  void* p = _aligned_malloc(rounded, a);
#else
  void* p = std::aligned_alloc(a, rounded);
#endif
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void AlignedFree(void* p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_counting) g_allocations.fetch_add(1);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (t_counting) g_allocations.fetch_add(1);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new(std::size_t size, std::align_val_t align) { return CountedAlignedAlloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return CountedAlignedAlloc(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return CountedAlignedAlloc(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return CountedAlignedAlloc(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, std::align_val_t) noexcept { AlignedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { AlignedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { AlignedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { AlignedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { AlignedFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { AlignedFree(p); }

namespace {

using nlohmann::json;

// A backend that only hands the engine's callbacks to the test and opens with a
// scripted result. Periods are driven by the test, on the test thread.
class CallbackBackend : public IAudioBackend {
 public:
  struct Shared {
    std::mutex mutex;
    RenderCallback render;
    CaptureCallback capture;
    OpenAudioResult result;
  };
  explicit CallbackBackend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void Enable() override {}
  void Disable() override {}
  std::vector<AudioDeviceInfo> ListRenderDevices() override { return {{"spk", "Speakers", true, "render"}}; }
  std::vector<AudioDeviceInfo> ListCaptureDevices() override { return {{"mic", "Mic", true, "capture"}}; }
  OpenAudioResult Open(const OpenAudioConfig&) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->result;
  }
  void Close() override {}
  void SetRenderCallback(RenderCallback callback) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->render = std::move(callback);
  }
  void SetCaptureCallback(CaptureCallback callback) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->capture = std::move(callback);
  }
  void SetErrorCallback(ErrorCallback) override {}

 private:
  std::shared_ptr<Shared> shared_;
};

struct Scenario {
  const char* name;
  DeviceFormat render;
  DeviceFormat capture;
  std::uint32_t streamRate;
  std::uint16_t playbackChannels;
  std::uint16_t captureChannels;
};

class RealtimeAllocationTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    const Scenario& s = GetParam();
    shared->result.ok = true;
    shared->result.renderFormat = s.render;
    shared->result.bufferFrameCount = s.render.sampleRate / 100;
    shared->result.devicePeriodMs = 10.0;
    shared->result.captureOpen = true;
    shared->result.captureFormat = s.capture;
    engine = std::make_unique<testsupport::WireEngine>(
        nullptr,
        [this](const std::string&) -> std::unique_ptr<IAudioBackend> {
          return std::make_unique<CallbackBackend>(shared);
        },
        std::vector<BackendDescriptor>{{"wasapi_exclusive", "WASAPI (Exclusive)"}});
    engine->SetEventSink([](const json&) {});
    engine->Start();
    StreamRequest request;
    request.playbackDeviceId = "spk";
    request.playbackChannels = s.playbackChannels;
    request.captureDeviceId = "mic";
    request.captureChannels = s.captureChannels;
    request.sampleRate = s.streamRate;
    request.jitterBufferMs = 20;
    ASSERT_EQ(engine->OpenAudio(request).value("status", ""), "ok");
    engine->SetCaptureForwarding(true);
    renderBuffer.resize(static_cast<std::size_t>(Period()) * s.render.channels * s.render.bitsPerSample / 8);
    captureBlock.resize(static_cast<std::size_t>(s.capture.sampleRate / 100) * s.capture.channels *
                        s.capture.bitsPerSample / 8);
    for (std::size_t i = 0; i < captureBlock.size(); ++i) captureBlock[i] = static_cast<std::uint8_t>(i * 37);
  }

  void TearDown() override { engine->Stop(); }

  std::uint32_t Period() const { return GetParam().render.sampleRate / 100; }

  // Runs the render callback once and returns the allocations it made.
  int Render() {
    RenderCallback render;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      render = shared->render;
    }
    const int before = g_allocations.load();
    t_counting = true;
    render(renderBuffer.data(), Period(), renderBuffer.size());
    t_counting = false;
    return g_allocations.load() - before;
  }

  int Capture() {
    CaptureCallback capture;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      capture = shared->capture;
    }
    const std::uint32_t frames = GetParam().capture.sampleRate / 100;
    const int before = g_allocations.load();
    t_counting = true;
    capture(captureBlock.data(), frames);
    t_counting = false;
    return g_allocations.load() - before;
  }

  void Push(std::size_t frames) {
    const std::uint16_t channels = GetParam().playbackChannels;
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
    ASSERT_TRUE(engine->PushPlaybackData(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 4));
  }

  std::shared_ptr<CallbackBackend::Shared> shared = std::make_shared<CallbackBackend::Shared>();
  std::unique_ptr<testsupport::WireEngine> engine;
  std::vector<std::uint8_t> renderBuffer;
  std::vector<std::uint8_t> captureBlock;
};

TEST_P(RealtimeAllocationTest, RenderPeriodsAllocateNothing) {
  const std::uint32_t rate = GetParam().streamRate;
  int allocations = 0;
  // Buffering, the prefill reached ("playing"), steady play.
  allocations += Render();
  Push(rate / 10);
  for (int i = 0; i < 8; ++i) allocations += Render();
  // Running dry: underruns, then the resync ("buffering"), then playing again.
  for (int i = 0; i < 6; ++i) allocations += Render();
  Push(rate / 10);
  for (int i = 0; i < 3; ++i) allocations += Render();
  engine->SetMute(true, std::nullopt);
  for (int i = 0; i < 2; ++i) allocations += Render();
  engine->SetMute(false, std::nullopt);
  EXPECT_EQ(allocations, 0);
  // The counter does see allocations made on this thread (the check cannot pass vacuously).
  t_counting = true;
  std::vector<int>* probe = new std::vector<int>(4);
  t_counting = false;
  delete probe;
  EXPECT_GT(g_allocations.load(), 0);
}

TEST_P(RealtimeAllocationTest, KeyedSidetoneAllocatesNothing) {
  Push(GetParam().streamRate / 5);
  int allocations = Render();
  engine->KeySidetone(true, 700, 50);
  for (int i = 0; i < 5; ++i) allocations += Render();
  engine->KeySidetone(false, 700, 50);
  for (int i = 0; i < 5; ++i) allocations += Render();
  EXPECT_EQ(allocations, 0);
}

TEST_P(RealtimeAllocationTest, CaptureBlocksAllocateNothing) {
  int allocations = 0;
  for (int i = 0; i < 10; ++i) allocations += Capture();
  engine->SetMute(std::nullopt, true);
  for (int i = 0; i < 5; ++i) allocations += Capture();
  // A full ring drops blocks; still nothing allocated.
  for (int i = 0; i < 60; ++i) allocations += Capture();
  engine->SetCaptureForwarding(false);
  for (int i = 0; i < 3; ++i) allocations += Capture();
  EXPECT_EQ(allocations, 0);
  std::vector<std::uint8_t> out(4096);
  EXPECT_GT(engine->ReadCaptureData(out.data(), out.size()), 0u);
}

TEST_P(RealtimeAllocationTest, CaptureBlocksWakingTheServerAllocateNothing) {
  // The server's capture route as the listener: every stored block queues a read on the
  // I/O context (run here between blocks, so each block queues one anew).
  boost::asio::io_context io;
  CaptureRouter router(engine->Engine());
  router.Start(io);
  engine->SetCaptureForwarding(true);
  int allocations = 0;
  std::size_t reads = 0;
  for (int i = 0; i < 20; ++i) {
    allocations += Capture();
    io.restart();  // a context that ran out of work stays stopped until restarted
    reads += io.poll();
  }
  router.Stop();
  EXPECT_EQ(allocations, 0);
  EXPECT_GE(reads, 20u);  // the blocks did wake the reader (the strand's runs count too)
}

TEST_P(RealtimeAllocationTest, TheCloseFadeAllocatesNothing) {
  Push(GetParam().streamRate / 5);
  int allocations = Render() + Render();
  std::thread closer([&] { engine->CloseAudio(); });
  for (int i = 0; i < 20; ++i) {
    allocations += Render();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  closer.join();
  EXPECT_EQ(allocations, 0);
}

// The WASAPI render work item times every period; the period that closes a window with
// long periods in it raises the timing report, which it posts without formatting it.
TEST(RealtimeAllocationWasapiTest, APeriodWhoseTimingReportFiresAllocatesNothing) {
  WasapiTimingDiagnostics diagnostics(1000000);  // a 1 MHz counter: ticks are microseconds
  std::int64_t counter = 0;
  auto period = [&](std::int64_t stepUs) {
    counter += stepUs;
    diagnostics.OnRenderPeriod(counter, static_cast<std::uint64_t>(counter / 1000), 144, 48000, "exclusive", false);
  };
  {
    ScopedLogCapture quiet;
    DrainRealtimeLog();
  }
  ScopedLogCapture capture;
  period(0);
  period(12000);  // one period four times too long
  while (counter / 1000 + 3 < static_cast<std::int64_t>(WasapiTimingDiagnostics::kWindowMs)) period(3000);

  const int before = g_allocations.load();
  t_counting = true;
  period(3000);  // the window ends here
  t_counting = false;
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_TRUE(capture.Lines().empty());  // nothing was written from the period either

  DrainRealtimeLog();
  const auto reports = capture.Sink().Matching("WARN  WasapiBackend[exclusive]: 1 of ");
  ASSERT_EQ(reports.size(), 1u) << (capture.Lines().empty() ? "" : capture.Lines().front());
  EXPECT_NE(reports[0].find("render periods (0%) ran long in the last 5s -- expected ~3ms, worst 12ms."),
            std::string::npos)
      << reports[0];
}

// A backend whose device fails on demand: the test thread plays its audio thread.
class FailingDeviceBackend final : public ThreadedBackend {
 public:
  FailingDeviceBackend()
      : ThreadedBackend("FailingDeviceBackend", "FailingDeviceBackend", "failing", std::chrono::milliseconds(5000)) {}
  ~FailingDeviceBackend() override { Disable(); }

  using ThreadedBackend::RequestFailureClose;

  std::uint64_t stream = 0;  // set on the backend thread before Open returns
  std::atomic<bool> closedAsFailed{false};

 private:
  std::vector<AudioDeviceInfo> RenderDevicesOnThread() override { return {}; }
  std::vector<AudioDeviceInfo> CaptureDevicesOnThread() override { return {}; }
  bool StreamOpen() const override { return open_; }
  OpenAudioResult OpenStream(const OpenAudioConfig&) override {
    open_ = true;
    stream = OpeningStream();
    OpenAudioResult result;
    result.ok = true;
    return result;
  }
  void CloseStream(const std::string& reason) override {
    if (open_ && reason == "device_invalidated") closedAsFailed = true;
    open_ = false;
  }

  bool open_ = false;
};

// An audio thread that finds its device gone hands the close to the backend thread
// without allocating: it marks its stream and wakes that thread.
TEST(RealtimeAllocationBackendTest, AFailureCloseAskedForByAnAudioThreadAllocatesNothing) {
  FailingDeviceBackend backend;
  backend.Enable();
  ASSERT_TRUE(backend.Open(testsupport::OpenRequest("spk")).ok);

  const int before = g_allocations.load();
  t_counting = true;
  backend.RequestFailureClose(backend.stream);
  t_counting = false;
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_TRUE(testsupport::WaitFor([&] { return backend.closedAsFailed.load(); })) << "the close never ran";
}

// Opus packets through NetEq: the render period only copies what the decoder
// thread has decoded ahead (NetEq itself allocates while it decodes).
TEST(RealtimeAllocationOpusTest, RenderPeriodsOfAnOpusStreamAllocateNothing) {
  auto shared = std::make_shared<CallbackBackend::Shared>();
  shared->result.ok = true;
  shared->result.renderFormat = DeviceFormat{48000, 2, 32, true, 32};
  shared->result.bufferFrameCount = 480;
  shared->result.devicePeriodMs = 10.0;
  std::mutex eventsMutex;
  std::vector<std::string> events;
  testsupport::WireEngine engine(
      nullptr,
      [&](const std::string&) -> std::unique_ptr<IAudioBackend> { return std::make_unique<CallbackBackend>(shared); },
      std::vector<BackendDescriptor>{{"wasapi_exclusive", "WASAPI (Exclusive)"}});
  engine.SetEventSink([&](const json& event) {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back(event.value("event", ""));
  });
  engine.Start();
  StreamRequest request;
  request.playbackDeviceId = "spk";
  request.codec = Codec::Opus;
  request.jitterBufferMs = 40;
  ASSERT_EQ(engine.OpenAudio(request).value("status", ""), "ok");

  testsupport::OpusMessages source(0, 0, 440.0, 0.4f);
  auto sendPacket = [&] {
    const std::vector<std::uint8_t> message = source.Next();
    ASSERT_TRUE(engine.PushPlaybackData(message.data(), message.size()));
  };

  RenderCallback render;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    render = shared->render;
  }
  std::vector<std::uint8_t> buffer(480 * 8);
  int allocations = 0;
  float steadyPeak = 0.0f;
  // Periods paced roughly as a device would run them, so the decoder thread keeps up.
  auto period = [&](bool steady) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int before = g_allocations.load();
    t_counting = true;
    render(buffer.data(), 480, buffer.size());
    t_counting = false;
    allocations += g_allocations.load() - before;
    if (!steady) return;
    const float* samples = reinterpret_cast<const float*>(buffer.data());
    for (std::size_t i = 0; i < 480 * 2; ++i) steadyPeak = std::max(steadyPeak, std::fabs(samples[i]));
  };
  // The sender keeps two packets ahead of the device, then stops for concealment.
  sendPacket();
  sendPacket();
  for (int i = 0; i < 60; ++i) {
    sendPacket();
    period(i >= 20);
    period(i >= 20);
  }
  for (int p = 0; p < 20; ++p) period(false);
  // Speech returns.
  for (int i = 0; i < 10; ++i) {
    sendPacket();
    period(false);
    period(false);
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_GT(steadyPeak, 0.2f);
  EXPECT_GT(engine.GetPlaybackStats().value("packetsReceived", 0), 60);
  engine.Stop();
  std::lock_guard<std::mutex> lock(eventsMutex);
  EXPECT_NE(std::find(events.begin(), events.end(), "playing"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "underrun"), events.end());
}

// NetEq allocates while it decodes, which is why decoding runs on its own thread; the jitter
// buffer around it adds nothing: the same packets go to it and to a bare NetEq, and each
// 10 ms read allocates exactly what NetEq's own GetAudio does.
TEST(OpusJitterBufferAllocation, DecodingAllocatesNothingBeyondNetEqItself) {
  using testsupport::kBlockFrames;
  testsupport::OpusPacketSource source(testsupport::WithGaps(testsupport::Tone(0.2f, 440), {{20 * 960, 40 * 960}}));
  OpusJitterBuffer jb;
  ASSERT_TRUE(jb.Create(2, 60));
  testsupport::ReferenceNetEq reference(60);
  std::vector<float> out(kBlockFrames * 2);
  auto allocationsOf = [](const auto& step) {
    const int before = g_allocations.load();
    t_counting = true;
    step();
    t_counting = false;
    return g_allocations.load() - before;
  };
  int jitterBufferAllocations = 0, netEqAllocations = 0;
  for (int p = 0; p < 120; ++p) {
    const testsupport::Packet packet = source.Next();
    if (p % 17 != 5 && (p < 80 || p > 90)) {  // some losses and one long gap
      testsupport::Insert(jb, packet);
      reference.Insert(packet);
    }
    for (int b = 0; b < 2; ++b) {
      const int ours = allocationsOf([&] {
        jb.ReadFrames(out.data(), kBlockFrames);
        (void)jb.TakeSpeechEvents();
      });
      bool muted = false;
      int status = -1;
      const int theirs = allocationsOf([&] { status = reference.neteq().GetAudio(&reference.frame(), &muted); });
      ASSERT_EQ(status, 0);
      ASSERT_EQ(ours, theirs) << "packet " << p << " block " << b;
      jitterBufferAllocations += ours;
      netEqAllocations += theirs;
    }
  }
  // The counter is live: NetEq's decoding does allocate now and then.
  EXPECT_GT(netEqAllocations, 0);
  EXPECT_EQ(jitterBufferAllocations, netEqAllocations);
}

#if defined(__linux__)
// The real "pulse" backend in front of the engine, with its callbacks marking the thread
// they run on (the pulse loop thread) so its allocations can be counted.
class LoopMarkingBackend : public IAudioBackend {
 public:
  explicit LoopMarkingBackend(std::atomic<int>* renderCalls) : renderCalls_(renderCalls) {}
  void Enable() override { inner_.Enable(); }
  void Disable() override { inner_.Disable(); }
  std::vector<AudioDeviceInfo> ListRenderDevices() override { return inner_.ListRenderDevices(); }
  std::vector<AudioDeviceInfo> ListCaptureDevices() override { return inner_.ListCaptureDevices(); }
  OpenAudioResult Open(const OpenAudioConfig& config) override { return inner_.Open(config); }
  void Close() override { inner_.Close(); }
  void SetRenderCallback(RenderCallback callback) override {
    inner_.SetRenderCallback([callback = std::move(callback),
                              calls = renderCalls_](std::uint8_t* buffer, std::uint32_t frames, std::size_t bytes) {
      t_pulseLoop = true;
      calls->fetch_add(1);
      if (g_pulseProbe.exchange(false)) delete new int(0);
      callback(buffer, frames, bytes);
    });
  }
  void SetCaptureCallback(CaptureCallback callback) override {
    inner_.SetCaptureCallback([callback = std::move(callback)](const std::uint8_t* data, std::uint32_t frames) {
      t_pulseLoop = true;
      callback(data, frames);
    });
  }
  void SetErrorCallback(ErrorCallback callback) override { inner_.SetErrorCallback(std::move(callback)); }

 private:
  std::atomic<int>* renderCalls_;
  PulseBackend inner_;
};

// "pulse" render periods from the open on (a 48 kHz stream resampled to the null sink's
// 44.1 kHz, capture from its monitor, a keyed sidetone, mute) on a private PulseAudio server.
TEST(RealtimeAllocationPulseTest, PulseLoopPeriodsAllocateNothing) {
  testsupport::PrivatePulseServer server;
  if (!server.Running()) GTEST_SKIP() << "no private PulseAudio server: " << server.Why();
  setenv("PULSE_SERVER", server.Address().c_str(), 1);
  std::atomic<int> renderCalls{0};
  testsupport::WireEngine engine(
      nullptr,
      [&](const std::string&) -> std::unique_ptr<IAudioBackend> {
        return std::make_unique<LoopMarkingBackend>(&renderCalls);
      },
      std::vector<BackendDescriptor>{{"pulse", "PulseAudio"}});
  engine.SetEventSink([](const json&) {});
  engine.Start();
  StreamRequest request;
  request.playbackDeviceId = "nullsink";
  request.playbackChannels = 2;
  request.captureDeviceId = "nullsink.monitor";
  request.captureChannels = 1;
  request.sampleRate = 48000;
  request.jitterBufferMs = 20;
  const json reply = engine.OpenAudio(request);
  ASSERT_EQ(reply.value("status", ""), "ok") << reply.dump();
  engine.SetCaptureForwarding(true);
  // Counted from the open on (the device lookups of the open itself run on the loop thread
  // and allocate). The first period counted makes one allocation of its own (the probe),
  // so the count cannot be zero for want of looking.
  const int callsBefore = renderCalls.load();
  g_pulseProbe = true;
  g_pulseWindow = true;
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::vector<float> chunk(480 * 2);
    std::size_t n = 0;
    while (!stop) {
      for (auto& v : chunk) v = 0.3f * std::sin(0.05f * static_cast<float>(n++));
      engine.PushPlaybackData(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size() * 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(9));
    }
  });
  std::thread reader([&] {
    std::vector<std::uint8_t> out(4096);
    while (!stop) {
      if (engine.ReadCaptureData(out.data(), out.size()) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  engine.KeySidetone(true, 700, 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  engine.KeySidetone(false, 700, 50);
  engine.SetMute(true, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  g_pulseWindow = false;
  const int calls = renderCalls.load() - callsBefore;
  stop = true;
  feeder.join();
  reader.join();
  engine.Stop();
  EXPECT_FALSE(g_pulseProbe.load()) << "the probe never ran on the loop thread";
  EXPECT_EQ(g_pulseLoopAllocations.load(), 1) << "1 is the probe's own allocation";
  EXPECT_GT(calls, 50) << "the pulse loop served too few periods to tell";
}
#endif  // __linux__

INSTANTIATE_TEST_SUITE_P(
    Engine, RealtimeAllocationTest,
    ::testing::Values(
        Scenario{"Float48kStereo", {48000, 2, 32, true, 32}, {48000, 1, 32, true, 32}, 48000, 2, 1},
        Scenario{"Resampled44kTo48kS16", {48000, 2, 16, false, 16}, {44100, 2, 32, false, 24}, 44100, 1, 1},
        Scenario{"Packed24BitDownmix", {96000, 2, 24, false, 24}, {48000, 2, 24, false, 24}, 48000, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
