// CPU cost of one render period of the engine's playback path (pull from the ring,
// resample, meter, map channels, convert), as a fraction of the period's duration.
// "period_fraction" is CPU time per period ÷ 10 ms; 0.01 means 1 % of the period.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "backends/DeviceFormat.h"
#include "bench/ThreadCpuClock.h"
#include "engine/EventQueue.h"
#include "engine/PlaybackPath.h"
#include "engine/StreamFlags.h"

namespace {

constexpr std::uint32_t kDeviceRate = 48000;
constexpr std::uint32_t kPeriodFrames = 480;  // 10 ms at the device rate

void RenderPeriod(benchmark::State& state, std::uint32_t streamRate) {
  StreamFlags flags;
  EventQueue events;  // not started: the render path only queues into it
  PlaybackPath path(flags, events);
  StreamRequest request;
  request.playbackChannels = 2;
  request.sampleRate = streamRate;
  request.jitterBufferMs = 0;
  const DeviceFormat device{kDeviceRate, 2, 32, true, 32};
  path.Prepare(request, device, kPeriodFrames, 0);
  flags.playbackOpen = true;
  flags.bytesPerStreamFrame = 8;
  flags.playbackRunning = true;

  // 400 ms of a stereo tone; the ring is topped up whenever it runs low, outside the timing.
  std::vector<float> chunk(static_cast<std::size_t>(streamRate) * 2 * 4 / 10);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = 0.4f * std::sin(0.0131f * static_cast<float>(i / 2));
  const std::size_t chunkBytes = chunk.size() * sizeof(float);
  const std::size_t lowWater = static_cast<std::size_t>(streamRate) * 8 / 50;  // 20 ms
  std::vector<std::uint8_t> buffer(kPeriodFrames * 8);

  path.Push(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunkBytes);
  path.Render(buffer.data(), kPeriodFrames, buffer.size());  // leaves the prefill state
  const double cpuStart = ThreadCpuSeconds();
  double cpuPaused = 0;
  for (auto _ : state) {
    if (path.RingAvailable() < lowWater) {
      state.PauseTiming();
      const double pausedAt = ThreadCpuSeconds();
      path.Push(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunkBytes);
      cpuPaused += ThreadCpuSeconds() - pausedAt;
      state.ResumeTiming();
    }
    path.Render(buffer.data(), kPeriodFrames, buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  // Thread CPU time of the timed work only (the refills/drains are subtracted), per period.
  const double cpuPerPeriod = (ThreadCpuSeconds() - cpuStart - cpuPaused) / static_cast<double>(state.iterations());
  state.counters["period_fraction"] = cpuPerPeriod / (static_cast<double>(kPeriodFrames) / kDeviceRate);
  state.counters["underruns"] = static_cast<double>(path.Underruns());
}

void BM_RenderPeriod48kStereoF32(benchmark::State& state) { RenderPeriod(state, 48000); }
void BM_RenderPeriod44k1To48kStereoF32(benchmark::State& state) { RenderPeriod(state, 44100); }

}  // namespace

BENCHMARK(BM_RenderPeriod48kStereoF32);
BENCHMARK(BM_RenderPeriod44k1To48kStereoF32);
BENCHMARK_MAIN();
