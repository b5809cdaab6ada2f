// One render period through WasapiBackend on the virtual device world: the device
// period, the buffer event, the work item on a queue thread (timing diagnostics,
// padding, GetBuffer, the callback, ReleaseBuffer, re-arm) and the hand-back. The
// allocation counter covers every thread, so it shows whether the period allocates.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include <benchmark/benchmark.h>

#include "backends/wasapi/WasapiBackend.h"
#include "platform/sim/DefaultWorld.h"

namespace {
std::atomic<long long> g_allocations{0};
}

// GCC pairs the replaced operators with the builtin ones when it inlines and then warns
// about malloc/free; the pairing here is consistent.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using platform::coreaudio::ShareMode;
using platform::sim::SimWorld;

void RenderPeriod(benchmark::State& state, ShareMode mode) {
  auto world = platform::sim::CreateDefaultWorld(SimWorld::ClockMode::Manual);
  WasapiBackend backend(mode, false, world->CoreAudio());
  backend.SetRenderCallback([](std::uint8_t* buffer, std::uint32_t, std::size_t bytes) {
    std::memset(buffer, 0, bytes);
  });
  backend.Enable();
  OpenAudioConfig config;
  config.renderDeviceId = platform::sim::kSpeakersId;
  config.sampleRate = 48000;
  config.renderChannels = 2;
  const OpenAudioResult result = backend.Open(config);
  if (!result.ok) {
    state.SkipWithError(result.errorMessage.c_str());
    return;
  }
  const auto period = std::chrono::nanoseconds(static_cast<long long>(result.devicePeriodMs * 1e6));
  world->Advance(period * 10);  // warm up
  const long long before = g_allocations.load();
  for (auto _ : state) world->Advance(period);
  state.counters["allocs_per_period"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
  state.counters["frames"] = result.bufferFrameCount;
  backend.Close();
  backend.Disable();
}

// Shared mode on Speakers: 480 frames of stereo float per period.
void BM_WasapiRenderPeriodShared(benchmark::State& state) { RenderPeriod(state, ShareMode::Shared); }
// Exclusive mode: the 3 ms minimum period, 144 frames of 24-in-32 stereo.
void BM_WasapiRenderPeriodExclusive(benchmark::State& state) { RenderPeriod(state, ShareMode::Exclusive); }

BENCHMARK(BM_WasapiRenderPeriodShared)->UseRealTime();
BENCHMARK(BM_WasapiRenderPeriodExclusive)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
