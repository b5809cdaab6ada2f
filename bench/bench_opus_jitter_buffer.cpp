// Cost of the Opus jitter buffer on its hot paths: one 10 ms ReadFrames on the
// decoder thread while 20 ms stereo packets arrive steadily, one Insert on the
// audio connection's thread, and the render thread's 10 ms read of what the
// decoder thread decoded ahead. Each reports thread CPU microseconds per call
// and the heap allocations per call made on the measured thread (those of
// ReadFrames and Insert are all NetEq's own; the render-side read makes none).
#include <benchmark/benchmark.h>
#include <opus.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <thread>
#include <vector>

#include "bench/ThreadCpuClock.h"
#include "engine/OpusDecodeThread.h"
#include "engine/OpusJitterBuffer.h"

namespace {
thread_local long tAllocations = 0;
}

[[gnu::noinline]] void* operator new(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kRate = 48000;
constexpr int kPacketFrames = 960;
constexpr size_t kReadFrames = 480;

struct Packets {
  std::vector<std::vector<uint8_t>> payloads;

  // Five seconds of a two-tone stereo signal at libopus's default rate.
  Packets() {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &error);
    std::vector<float> pcm(kPacketFrames * 2);
    for (int p = 0; p < 250; ++p) {
      for (int i = 0; i < kPacketFrames; ++i) {
        const double t = static_cast<double>(p * kPacketFrames + i) / kRate;
        pcm[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t));
        pcm[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 660 * t));
      }
      std::vector<uint8_t> payload(1500);
      const int bytes = opus_encode_float(encoder, pcm.data(), kPacketFrames, payload.data(),
                                          static_cast<opus_int32>(payload.size()));
      payload.resize(static_cast<size_t>(bytes > 0 ? bytes : 0));
      payloads.push_back(std::move(payload));
    }
    opus_encoder_destroy(encoder);
  }
};

const Packets& EncodedPackets() {
  static const Packets packets;
  return packets;
}

// Feeds packets with consecutive sequence numbers and timestamps, cycling
// through the encoded payloads.
class Feeder {
 public:
  void InsertNext(OpusJitterBuffer& jb) {
    const auto& payload = EncodedPackets().payloads[index_++ % EncodedPackets().payloads.size()];
    jb.Insert(seq_++, ts_, payload.data(), payload.size());
    ts_ += kPacketFrames;
  }

 private:
  size_t index_ = 0;
  uint16_t seq_ = 65000;  // crosses the 16-bit wrap during a run
  uint32_t ts_ = 0;
};

void BM_ReadFrames10ms(benchmark::State& state) {
  OpusJitterBuffer jb;
  jb.Create(2, 60);
  Feeder feeder;
  std::vector<float> out(kPacketFrames * 2);
  for (int i = 0; i < 10; ++i) {  // start from a filled buffer
    feeder.InsertNext(jb);
    jb.ReadFrames(out.data(), kPacketFrames);
  }
  long allocations = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    if (reads % 2 == 0) feeder.InsertNext(jb);  // one 20 ms packet per two reads
    const long before = tAllocations;
    const double start = ThreadCpuSeconds();
    jb.ReadFrames(out.data(), kReadFrames);
    const double end = ThreadCpuSeconds();
    allocations += tAllocations - before;
    benchmark::DoNotOptimize(out.data());
    (void)jb.TakeSpeechEvents();
    state.SetIterationTime(end - start);
    ++reads;
  }
  state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(reads));
  const OpusJitterBuffer::Stats stats = jb.ReadStats();
  state.counters["concealed_pct"] =
      benchmark::Counter(stats.totalSamplesReceived == 0 ? 0.0
                                                         : 100.0 * static_cast<double>(stats.concealedSamples) /
                                                               static_cast<double>(stats.totalSamplesReceived));
}
BENCHMARK(BM_ReadFrames10ms)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Insert(benchmark::State& state) {
  OpusJitterBuffer jb;
  jb.Create(2, 60);
  Feeder feeder;
  std::vector<float> out(kPacketFrames * 2);
  long allocations = 0;
  int64_t inserts = 0;
  for (auto _ : state) {
    const long before = tAllocations;
    const double start = ThreadCpuSeconds();
    feeder.InsertNext(jb);
    const double end = ThreadCpuSeconds();
    allocations += tAllocations - before;
    jb.ReadFrames(out.data(), kPacketFrames);  // keeps the buffer at its target
    state.SetIterationTime(end - start);
    ++inserts;
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(inserts));
}
BENCHMARK(BM_Insert)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RenderRead10ms(benchmark::State& state) {
  OpusJitterBuffer jb;
  jb.Create(2, 60);
  OpusDecodeThread decoder([&jb](float* destination, std::size_t frames) {
    jb.ReadFrames(destination, frames);
    return jb.TakeSpeechEvents();
  });
  decoder.Start(2, kReadFrames + 16);
  Feeder feeder;
  for (int i = 0; i < 3; ++i) feeder.InsertNext(jb);
  std::vector<float> out(kReadFrames * 2);
  long allocations = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    if (reads % 2 == 0) feeder.InsertNext(jb);
    // A device period gives the decoder time to refill; here the loop waits for it untimed.
    while (decoder.DecodedAhead() < kReadFrames) std::this_thread::yield();
    const long before = tAllocations;
    const double start = ThreadCpuSeconds();
    decoder.Read(out.data(), kReadFrames);
    (void)decoder.TakeSpeechEvents();
    const double end = ThreadCpuSeconds();
    allocations += tAllocations - before;
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(end - start);
    ++reads;
  }
  decoder.Stop();
  state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(reads));
  state.counters["late_frames"] = benchmark::Counter(static_cast<double>(decoder.LateFrames()));
}
BENCHMARK(BM_RenderRead10ms)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
