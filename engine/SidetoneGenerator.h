#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

// One output frame of sidetone: the tone sample to add and the gain by which
// the program audio is ducked under it.
struct SidetoneSample {
  float tone = 0.0f;
  float gain = 0.0f;
};

// A keyed sine tone mixed into playback, so that the operator hears keying with
// the device's latency and not the network's.
//
// Key changes arrive on a network thread stamped with monotonic nanoseconds.
// The render thread maps that clock onto the output sample clock (anchored at
// the start of a period and learned from period start times), adds a margin
// that covers the jitter of those start times, and applies each change at the
// sample matching its time stamp, so the spacing between key changes survives.
//
// Threads: SetTone and Key from any thread (Key serialised by a mutex that the
// render thread never takes); BeginBlock, IsIdle, NextSample from the render
// thread only; Reset from the engine while no render callback runs. Nothing on
// the render side allocates or waits.
//
// All times must come from one monotonic clock: use MonotonicNowNs() for both
// Key and BeginBlock.
class SidetoneGenerator {
 public:
  static constexpr std::uint32_t kRingSize = 128;

  SidetoneGenerator();
  SidetoneGenerator(const SidetoneGenerator&) = delete;
  SidetoneGenerator& operator=(const SidetoneGenerator&) = delete;

  // The clock Key and BeginBlock expect (steady clock, nanoseconds).
  static std::int64_t MonotonicNowNs();

  // Pitch and level, taking effect from the next sample on.
  void SetTone(std::uint16_t toneHz, std::uint8_t levelPercent);

  // A page's pitch and level as sent (any number): cut to 0-65535 Hz and 0-100 %,
  // fractions dropped. The one home of these limits.
  static std::uint16_t ClampToneHz(double toneHz);
  static std::uint8_t ClampLevelPercent(double levelPercent);

  // A key change stamped at timeNs. A gate equal to the last keyed one adds nothing.
  void Key(bool gate, std::int64_t timeNs);

  // Render thread, at the start of every period, before IsIdle/NextSample.
  void BeginBlock(std::int64_t nowNs, std::uint32_t frames, std::uint32_t rate);

  // Render thread: nothing pending, key up and the tone has died away, so the
  // period can be left untouched.
  bool IsIdle() const;

  // Render thread, once per output frame of the period.
  SidetoneSample NextSample();

  // Engine, on every open while the render path is stopped: drops pending key
  // changes and the clock mapping, silences the tone; keeps pitch and level.
  void Reset();

  // Diagnostics (any thread): the gate in effect and the key changes written so far.
  bool Gate() const { return gate_.load(std::memory_order_relaxed); }
  std::uint32_t WrittenCount() const { return writeCount_.load(std::memory_order_acquire); }

 private:
  // A ring slot, shared between Key and the render thread. Its fields are
  // atomics so that a slot rewritten while the render thread copies it is a
  // detectable stale read rather than a data race.
  struct KeySlot {
    std::atomic<std::int64_t> timeNs{0};
    std::atomic<bool> gate{false};
  };
  // A scheduled key change; owned by the render thread.
  struct Scheduled {
    std::int64_t position = 0;
    bool gate = false;
  };

  std::int64_t SamplePosition(std::int64_t timeNs) const;
  void Anchor(std::int64_t nowNs);
  void Schedule();
  void DropUnread(std::uint32_t firstKept);
  void Enqueue(std::uint32_t index, std::int64_t position, bool gate);
  void ApplyOldestNow();

  // Parameters.
  std::atomic<std::uint16_t> toneHz_{0};
  std::atomic<std::uint8_t> levelPercent_{0};

  // Key ring: entry k lives in slot k mod kRingSize.
  std::mutex keyMutex_;
  bool lastKeyedGate_ = false;  // guarded by keyMutex_
  std::array<KeySlot, kRingSize> ring_;
  std::atomic<std::uint32_t> writeCount_{0};

  // Render thread from here on.
  std::array<Scheduled, kRingSize> scheduled_{};  // entries [appliedCount_, scheduledCount_)
  std::uint32_t scheduledCount_ = 0;
  std::uint32_t appliedCount_ = 0;

  // Clock mapping.
  bool anchorValid_ = false;
  std::int64_t anchorTimeNs_ = 0;
  std::int64_t anchorSamples_ = 0;
  std::int64_t samplesPlayed_ = 0;
  std::uint32_t rate_ = 0;
  std::int64_t windowMax_ = 0;
  std::int64_t prevWindowMax_ = 0;
  std::int64_t latencySamples_ = 0;
  std::int64_t windowEnd_ = 0;
  std::int64_t windowPeak_ = 0;  // largest signed lead in the current window

  // Current block.
  std::int64_t blockStart_ = 0;
  std::uint32_t blockFrames_ = 0;
  std::uint32_t blockIndex_ = 0;
  std::uint32_t lastAppliedIndex_ = 0;

  // Synthesis.
  std::atomic<bool> gate_{false};
  double phase_ = 0.0;
  double envelope_ = 0.0;
  double envelopeStep_ = 0.0;  // 1 - e^(-1 / (rate * 3 ms)), recomputed when the rate changes
};

// The render path's ducking mix for one device-channel sample: the program is
// lowered by the tone's gain and the tone added, (1 - gain) * s + tone.
inline float MixSidetoneSample(float s, const SidetoneSample& t) { return (1.0f - t.gain) * s + t.tone; }

// The render path's sidetone step for one period of interleaved device audio:
// unless the generator is idle, each frame takes one NextSample and every
// channel sample of that frame is mixed with it. Call after BeginBlock.
void MixSidetoneBlock(SidetoneGenerator& generator, float* interleaved, std::uint32_t frames, std::uint32_t channels);
