#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "engine/OpusJitterBuffer.h"

// Decodes an Opus stream a little ahead of the render path. NetEq allocates
// while it decodes (packet lists, payload buffers), which the render thread
// must not do, so the jitter buffer is pulled on this thread instead: it keeps
// a small lock-free ring of decoded 10 ms blocks one device period plus one
// block ahead of what the render thread reads, and refills it whenever the
// render thread has taken some. NetEq is still pulled at the device's pace.
//
// Threads: Start and Stop on the engine thread, while the render path is kept
// out (playback not running); Read and TakeSpeechEvents on the render thread.
// Read never waits: when decoding falls behind it pads with silence.
class OpusDecodeThread {
 public:
  // One NetEq output block: 10 ms at 48 kHz.
  static constexpr std::size_t kBlockFrames = 480;

  // Decodes the next block of `frames` frames into `destination` and returns
  // the speech-state changes it caused; called on the decoder thread only.
  using BlockSource = std::function<OpusJitterBuffer::SpeechEvents(float* destination, std::size_t frames)>;

  explicit OpusDecodeThread(BlockSource source);
  ~OpusDecodeThread();
  OpusDecodeThread(const OpusDecodeThread&) = delete;
  OpusDecodeThread& operator=(const OpusDecodeThread&) = delete;

  // Sizes the ring for `channels` and reads of up to `maxReadFrames` frames,
  // then starts decoding. A running thread is stopped first. With `keepPace`
  // the stream holds the device's pace: what Read had to pad with silence is
  // decoded later and dropped, so a starved decoder leaves no standing latency
  // (for a live page; a queued one loses nothing instead).
  void Start(std::uint16_t channels, std::size_t maxReadFrames, bool keepPace = false);

  // Stops and joins the thread; the jitter buffer is then free for Create.
  void Stop();

  // Writes `frames` frames of the decoded stream to `destination`, silence
  // where decoding has not caught up. Returns the frames that were decoded
  // audio. Never allocates or waits.
  std::size_t Read(float* destination, std::size_t frames);

  // The speech-state changes of the blocks Read has begun since the last call.
  OpusJitterBuffer::SpeechEvents TakeSpeechEvents();

  // Decoded frames waiting for the reader.
  std::size_t DecodedAhead() const {
    // The read count first: whatever moves on before the second load, the difference stays >= 0.
    const std::uint64_t read = framesRead_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) * kBlockFrames - read);
  }

  // Frames Read had to pad because decoding was late, since Start.
  std::uint64_t LateFrames() const { return lateFrames_.load(std::memory_order_relaxed); }

  // Decoded frames dropped to make up for those (whole blocks), since Start.
  std::uint64_t SkippedFrames() const { return skippedFrames_.load(std::memory_order_relaxed); }

 private:
  struct BlockInfo {
    bool resumed = false;
    bool concealStarted = false;
  };

  void Run();
  void FillAhead();
  void SkipWhatWasPadded();
  void Wake();
  float* BlockSamples(std::uint64_t block) { return samples_.data() + (block % slots_) * kBlockFrames * channels_; }

  BlockSource source_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  // Moved on by the render thread when the lead looks short, and by Stop; the decoder
  // sleeps on it (the kernel's address wait: no lock for the render thread to take).
  std::atomic<std::uint32_t> wake_{0};

  // Sized by Start.
  std::uint16_t channels_ = 0;
  std::size_t slots_ = 0;
  std::vector<float> samples_;
  std::vector<BlockInfo> info_;

  // Blocks published by the decoder and blocks released by the reader, both
  // counted from Start; the slot of block n is n % slots_.
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> released_{0};
  // Frames the reader has taken; with written_ it gives the decoded lead.
  std::atomic<std::uint64_t> framesRead_{0};
  // The largest read so far: the lead covers one such read plus one block.
  std::atomic<std::size_t> largestRead_{0};
  std::atomic<std::uint64_t> lateFrames_{0};
  std::atomic<std::uint64_t> skippedFrames_{0};

  // Decoder-thread state.
  bool keepPace_ = false;
  std::vector<float> skipped_;                    // one block, decoded and dropped
  OpusJitterBuffer::SpeechEvents skippedEvents_;  // carried to the next published block

  // Render-thread state.
  std::size_t blockOffset_ = 0;  // frames already read from the oldest unreleased block
  OpusJitterBuffer::SpeechEvents pendingEvents_;
};
