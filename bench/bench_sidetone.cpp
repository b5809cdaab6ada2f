// Cost of the sidetone step of one render period: 480 stereo frames at 48 kHz
// (a 10 ms period), keyed, idle, and with heavy keying between periods.
#include "engine/SidetoneGenerator.h"

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 480;
constexpr std::uint32_t kChannels = 2;
// Must stay equal to kFrames / kRate, since the loops step the clock by it once per block: 480 /
// 48000 s = 10,000,000 ns.
constexpr std::int64_t kPeriodNs = 10'000'000;

void BM_SidetoneKeyedPeriod(benchmark::State& state) {
  SidetoneGenerator gen;
  gen.SetTone(700, 50);
  std::vector<float> mix(kFrames * kChannels, 0.25f);
  std::int64_t now = 1'000'000'000;
  // The key goes down once, before timing starts, and is not released, so no iteration includes a
  // key change.
  gen.Key(true, now);
  for (auto _ : state) {
    gen.BeginBlock(now, kFrames, kRate);
    MixSidetoneBlock(gen, mix.data(), kFrames, kChannels);
    benchmark::DoNotOptimize(mix.data());
    now += kPeriodNs;
  }
  // Counts frames, so items per second divided by 48000 tells how many times faster than real time
  // the step runs.
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_SidetoneKeyedPeriod);

void BM_SidetoneIdlePeriod(benchmark::State& state) {
  SidetoneGenerator gen;
  std::vector<float> mix(kFrames * kChannels, 0.25f);
  std::int64_t now = 1'000'000'000;
  for (auto _ : state) {
    gen.BeginBlock(now, kFrames, kRate);
    MixSidetoneBlock(gen, mix.data(), kFrames, kChannels);
    benchmark::DoNotOptimize(mix.data());
    now += kPeriodNs;
  }
}
BENCHMARK(BM_SidetoneIdlePeriod);

// Far more key changes than any operator makes: state.range(0) per period.
void BM_SidetoneKeyingBetweenPeriods(benchmark::State& state) {
  SidetoneGenerator gen;
  gen.SetTone(700, 50);
  std::vector<float> mix(kFrames * kChannels, 0.25f);
  std::int64_t now = 1'000'000'000;
  bool gate = false;
  const std::int64_t changes = state.range(0);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < changes; ++i) {
      gate = !gate;
      // The Key calls are timed too. Changes are spread evenly from the period's start: 4 fall at
      // 0, 2.5, 5 and 7.5 ms; 300 fall 33,333 ns apart, the last at 9,966,567 ns, still inside the
      // period.
      gen.Key(gate, now + i * (kPeriodNs / changes));
    }
    // Passes the period's end, later than each change just queued and equal to the next
    // iteration's first one, so times never run backwards.
    gen.BeginBlock(now + kPeriodNs, kFrames, kRate);
    MixSidetoneBlock(gen, mix.data(), kFrames, kChannels);
    benchmark::DoNotOptimize(mix.data());
    now += kPeriodNs;
  }
}
BENCHMARK(BM_SidetoneKeyingBetweenPeriods)->Arg(4)->Arg(300);

}  // namespace

BENCHMARK_MAIN();
