// The playback/capture ring on its own: the cost of one device period's hand-off (a
// 3 ms stereo f32 chunk written by one end and read by the other), and how soon a writer
// waiting for room runs again once the reader frees it (the back-pressure wake-up).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/ByteRing.h"

namespace {

constexpr std::size_t kChunk = 144 * 2 * 4;  // 3 ms of 48 kHz stereo f32

void BM_RingPeriodHandOff(benchmark::State& state) {
  ByteRing ring;
  ring.Resize(48000 * 2 * 4 / 2);  // the 500 ms the playback path uses
  std::vector<std::uint8_t> in(kChunk, 1), out(kChunk);
  const std::uint64_t epoch = ring.Epoch();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.Write(in.data(), in.size(), 0, epoch));
    benchmark::DoNotOptimize(ring.Read(out.data(), out.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_RingPeriodHandOff);

// Time from the reader's Read that makes room to the waiting writer's return.
void BM_RingWriterWakeUp(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  ByteRing ring;
  ring.Resize(kChunk);
  std::vector<std::uint8_t> chunk(kChunk, 2), out(kChunk);
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> returnedAt{0};
  std::atomic<std::uint64_t> writes{0};
  ring.Write(chunk.data(), chunk.size(), 0);
  std::thread writer([&] {
    while (!stop.load()) {
      if (ring.Write(chunk.data(), chunk.size(), 200) > 0) {
        returnedAt.store(Clock::now().time_since_epoch().count());
        writes.fetch_add(1);
      }
    }
  });
  for (auto _ : state) {
    while (ring.WaitingWriteBytes() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // asleep by now, not about to look again
    const std::uint64_t before = writes.load();
    const auto freedAt = Clock::now().time_since_epoch().count();
    ring.Read(out.data(), out.size());
    while (writes.load() == before) std::this_thread::yield();
    state.SetIterationTime(static_cast<double>(returnedAt.load() - freedAt) * Clock::period::num / Clock::period::den);
  }
  stop.store(true);
  ring.Clear();  // releases a writer still waiting
  writer.join();
}
BENCHMARK(BM_RingWriterWakeUp)->UseManualTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
