// CPU cost of one captured block on the engine's capture path (convert, map
// channels, meter, resample, queue), as a fraction of the block's duration.
// "period_fraction" is CPU time per block ÷ 10 ms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "backends/DeviceFormat.h"
#include "bench/ThreadCpuClock.h"
#include "engine/CapturePath.h"
#include "engine/StreamFlags.h"

namespace {

constexpr std::uint32_t kStreamRate = 48000;

void CaptureBlock(benchmark::State& state, DeviceFormat device) {
  StreamFlags flags;
  CapturePath path(flags);
  StreamRequest request;
  request.captureDeviceId = "mic";
  request.captureChannels = 1;
  request.sampleRate = kStreamRate;
  path.Prepare(request, device);
  flags.captureOpen = true;
  flags.captureForwarding = true;
  flags.captureRunning = true;

  const std::uint32_t frames = device.sampleRate / 100;  // one 10 ms device period
  std::vector<float> samples(static_cast<std::size_t>(frames) * device.channels);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.0576f * static_cast<float>(i));
  const auto* block = reinterpret_cast<const std::uint8_t*>(samples.data());
  std::vector<std::uint8_t> drain(1 << 16);

  int blocks = 0;
  const double cpuStart = ThreadCpuSeconds();
  double cpuPaused = 0;
  for (auto _ : state) {
    path.Capture(block, frames);
    if (++blocks == 20) {
      // The capture sender's share: empty the ring, outside the timing.
      state.PauseTiming();
      const double pausedAt = ThreadCpuSeconds();
      while (path.Read(drain.data(), drain.size()) > 0) {
      }
      blocks = 0;
      cpuPaused += ThreadCpuSeconds() - pausedAt;
      state.ResumeTiming();
    }
  }
  // Thread CPU time of the timed work only (the refills/drains are subtracted), per period.
  const double cpuPerPeriod = (ThreadCpuSeconds() - cpuStart - cpuPaused) / static_cast<double>(state.iterations());
  state.counters["period_fraction"] = cpuPerPeriod / (0.01);
}

// The microphone's own format: 48000 Hz mono float.
void BM_CaptureBlock48kMonoF32(benchmark::State& state) { CaptureBlock(state, DeviceFormat{48000, 1, 32, true, 32}); }
// A 44100 Hz stereo float device mixed down to a 48000 Hz mono stream.
void BM_CaptureBlock44k1StereoTo48kMono(benchmark::State& state) {
  CaptureBlock(state, DeviceFormat{44100, 2, 32, true, 32});
}

}  // namespace

BENCHMARK(BM_CaptureBlock48kMonoF32);
BENCHMARK(BM_CaptureBlock44k1StereoTo48kMono);
BENCHMARK_MAIN();
