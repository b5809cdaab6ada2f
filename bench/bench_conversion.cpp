// CPU cost of the per-period signal work at 48000 Hz stereo: one 10 ms block through the
// resampler, channel mapping and device conversion, in both directions. The counter
// "periodFraction" is the CPU time per block divided by the block's 10 ms duration
// (printed with SI prefixes: 5m = 0.005 = 0.5 % of the period).
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ThreadCpuClock.h"
#include "engine/LevelMeter.h"
#include "engine/Resampler.h"
#include "engine/SampleConversion.h"

namespace {

constexpr std::uint32_t kDeviceRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kDeviceFrames = kDeviceRate / 100;  // 10 ms

// cpuStart must be read just before the timed loop, since all CPU time the thread has used since
// then is charged to the blocks. With 0.05 s over 1000 iterations, a block costs 50 µs and the
// counter reads 0.005.
void ReportPeriodFraction(benchmark::State& state, double cpuStart) {
  const double perBlock = (ThreadCpuSeconds() - cpuStart) / static_cast<double>(state.iterations());
  state.counters["periodFraction"] = perBlock / 0.010;
}

// Interleaved 997 Hz sine at half of full scale; each channel is shifted by its index in radians,
// so the channels carry different samples.
std::vector<float> Tone(std::size_t frames, std::uint16_t channels, std::uint32_t rate) {
  std::vector<float> v(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      v[f * channels + c] = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * 997.0 * f / rate + c));
    }
  }
  return v;
}

// Render direction: stream audio at range(0) Hz -> resample to 48000 -> map 2 -> 2 ch
// (the path's copy) -> meter -> convert to the device layout range(1).
void BM_RenderBlock(benchmark::State& state) {
  const auto streamRate = static_cast<std::uint32_t>(state.range(0));
  const auto layout = static_cast<SampleLayout>(state.range(1));
  Resampler resampler;
  resampler.Configure(kChannels, streamRate, kDeviceRate);
  LevelMeter meter;
  meter.Reset(kChannels);
  // Multiplying before dividing keeps the integer result exact: 480 * 44100 / 48000 = 441, plus 16
  // spare frames gives 457. At 48000 Hz it is 496.
  const std::size_t inputFrames = kDeviceFrames * streamRate / kDeviceRate + 16;
  const auto input = Tone(inputFrames * 200, kChannels, streamRate);  // 2 s, cycled through
  std::vector<float> streamMix(kDeviceFrames * kChannels);
  std::vector<float> deviceMix(kDeviceFrames * kChannels);
  // Four bytes per sample whatever the layout, so the buffer size does not depend on range(1).
  std::vector<std::uint8_t> device(kDeviceFrames * kChannels * 4);
  std::size_t readFrame = 0;
  const double cpuStart = ThreadCpuSeconds();
  for (auto _ : state) {
    std::size_t produced = 0;
    // Process takes the available input and the output room in `in` and `out`, and leaves the
    // frames it consumed and produced there. One call may fall short of a block: after 470 frames,
    // the next call writes at frame 470 with room for 10.
    while (produced < kDeviceFrames) {
      // Wraps while a full inputFrames is still required ahead, so Process never reads past the
      // end. At 44100 Hz the input has 91400 frames, so a readFrame of 90944 (+ 457 = 91401)
      // restarts at 0.
      if (readFrame + inputFrames > input.size() / kChannels) readFrame = 0;
      std::size_t in = inputFrames;
      std::size_t out = kDeviceFrames - produced;
      resampler.Process(input.data() + readFrame * kChannels, in, streamMix.data() + produced * kChannels, out);
      readFrame += in;
      produced += out;
    }
    meter.Add(streamMix.data(), kDeviceFrames, kChannels);
    MapChannels(streamMix.data(), kChannels, deviceMix.data(), kChannels, kDeviceFrames);
    ToDevice(layout, deviceMix.data(), device.data(), kDeviceFrames * kChannels);
    // Together with ClobberMemory this makes the compiler treat the device bytes as used, so the
    // conversion cannot be removed.
    benchmark::DoNotOptimize(device.data());
    benchmark::ClobberMemory();
  }
  ReportPeriodFraction(state, cpuStart);
}
// In the 48000 rows the resampler's two rates are equal; the 44100 rows add a real rate change, so
// comparing rows with the same layout shows its cost.
BENCHMARK(BM_RenderBlock)
    ->ArgNames({"streamRate", "layout"})
    ->Args({48000, static_cast<int>(SampleLayout::Float32)})
    ->Args({48000, static_cast<int>(SampleLayout::Int16)})
    ->Args({44100, static_cast<int>(SampleLayout::Float32)})
    ->Args({44100, static_cast<int>(SampleLayout::Int16)})
    ->Args({44100, static_cast<int>(SampleLayout::Int24)});

// Capture direction: 10 ms of stereo device audio in layout range(1) -> float -> map to
// mono -> meter -> resample 48000 -> range(0) Hz.
void BM_CaptureBlock(benchmark::State& state) {
  const auto streamRate = static_cast<std::uint32_t>(state.range(0));
  const auto layout = static_cast<SampleLayout>(state.range(1));
  constexpr std::uint16_t kStreamChannels = 1;
  Resampler resampler;
  // The rates are swapped compared with the render direction, and the resampler handles one
  // channel because the mix to mono comes first.
  resampler.Configure(kStreamChannels, kDeviceRate, streamRate);
  LevelMeter meter;
  meter.Reset(kStreamChannels);
  const auto tone = Tone(kDeviceFrames, kChannels, kDeviceRate);
  std::vector<std::uint8_t> device(kDeviceFrames * kChannels * BytesPerSample(layout));
  // The device bytes are made once, before the clock is read, so only the conversion back to float
  // is measured.
  ToDevice(layout, tone.data(), device.data(), tone.size());
  std::vector<float> captureDevice(kDeviceFrames * kChannels);
  std::vector<float> captureStream(kDeviceFrames * kStreamChannels);
  // Room for one whole block after the rate change plus 16 frames: 457 frames at 44100 Hz, 496 at
  // 48000 Hz.
  std::vector<float> resampled((kDeviceFrames * streamRate / kDeviceRate + 16) * kStreamChannels);
  const double cpuStart = ThreadCpuSeconds();
  for (auto _ : state) {
    FromDevice(layout, device.data(), captureDevice.data(), kDeviceFrames * kChannels);
    MapChannels(captureDevice.data(), kChannels, captureStream.data(), kStreamChannels, kDeviceFrames);
    meter.Add(captureStream.data(), kDeviceFrames, kStreamChannels);
    std::size_t done = 0;
    // Runs until all 480 frames are consumed. Every pass writes from the start of `resampled`,
    // overwriting the last output, which nothing here reads back.
    while (done < kDeviceFrames) {
      std::size_t in = kDeviceFrames - done;
      std::size_t out = resampled.size() / kStreamChannels;
      resampler.Process(captureStream.data() + done * kStreamChannels, in, resampled.data(), out);
      benchmark::DoNotOptimize(resampled.data());
      done += in;
      // A call that neither consumes nor produces would repeat forever, so the block ends there.
      if (in == 0 && out == 0) break;
    }
    benchmark::ClobberMemory();
  }
  ReportPeriodFraction(state, cpuStart);
}
BENCHMARK(BM_CaptureBlock)
    ->ArgNames({"streamRate", "layout"})
    ->Args({48000, static_cast<int>(SampleLayout::Float32)})
    ->Args({44100, static_cast<int>(SampleLayout::Int16)})
    ->Args({44100, static_cast<int>(SampleLayout::Int32)});

}  // namespace

BENCHMARK_MAIN();
