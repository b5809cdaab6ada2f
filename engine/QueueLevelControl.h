#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Keeps a live playback queue near its target. A queue that only ever grows is latency
// the listener keeps for the rest of the stream: a device that took the stream up late, a
// stall of the bridge or of the sound server, a page whose clock runs fast. The control
// watches the queue's low level over a window (its minimum fill, as a buffer-level
// filter does) and asks for a splice when that level stays off its target: a standing
// excess is removed (at once when large, after two windows when small), and a queue that
// keeps running drier (a page whose clock is slow) or runs short is given one pitch period
// more. A page that keeps pace in lock-step is never stretched. A page held by
// back-pressure (its writer waiting for room) is sending ahead on purpose and is left
// alone, as is a stream whose page asked for a queued stream.
//
// Everything is in stream frames. Threads: Reset on the engine thread while the render
// path is out; Observe on the render thread. No allocation.
class QueueLevelControl {
 public:
  struct Config {
    bool enabled = false;  // a live stream
    std::uint32_t streamRate = 0;
    std::size_t prefillFrames = 0;    // the page's jitter buffer
    std::size_t marginFrames = 0;     // a period or two of the device: the low level aimed at
    std::size_t toleranceFrames = 0;  // excess accepted before a splice
  };

  // What Observe asks the render path to do at its next read from the queue.
  struct Splice {
    std::size_t removeFrames = 0;   // remove about this many (a lag up to it is chosen)
    std::size_t stretchFrames = 0;  // repeat one pitch period of at most this many
  };

  static constexpr std::uint32_t kWindowMs = 500;
  // An excess above this is removed after one window, not two.
  static constexpr std::uint32_t kLargeExcessMs = 20;

  void Reset(const Config& config);
  // Starts a new window (playback started again after a prefill).
  void Restart();
  // Engine thread: the page's jitter buffer changed.
  void SetPrefillFrames(std::size_t frames) { prefillFrames_.store(frames, std::memory_order_relaxed); }

  // Writer thread: a chunk of `frames` frames reached the queue. Its size tells how deep
  // the queue's low level dips between two chunks of a healthy page.
  void NoteChunk(std::size_t frames) {
    if (frames > largestChunk_.load(std::memory_order_relaxed)) largestChunk_.store(frames, std::memory_order_relaxed);
  }

  // One render period took `taken` frames and left `level` frames queued. `writerWaiting`:
  // the page was held by back-pressure; `underrun`: the period ran short.
  Splice Observe(std::size_t level, std::size_t taken, bool writerWaiting, bool underrun);

  // The low level the control aims at, with the largest chunk seen so far.
  std::size_t TargetFrames() const;

 private:
  Config config_;
  std::atomic<std::size_t> prefillFrames_{0};
  std::atomic<std::size_t> largestChunk_{0};
  bool bulkBefore_ = false;       // the previous window had a writer held by back-pressure
  std::size_t windowFrames_ = 0;  // frames taken in this window
  std::size_t windowMin_ = 0;
  bool windowBulk_ = false;
  bool windowUnderrun_ = false;
  bool previousAbove_ = false;  // the previous window's low level was above the band too
  std::size_t previousExcess_ = 0;
  bool previousBelow_ = false;
  std::size_t previousMin_ = 0;
};
