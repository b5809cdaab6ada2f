#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backends/DeviceFormat.h"
#include "engine/ByteRing.h"
#include "engine/LevelMeter.h"
#include "engine/OpusDecodeThread.h"
#include "engine/OpusJitterBuffer.h"
#include "engine/QueueLevelControl.h"
#include "engine/Resampler.h"
#include "engine/SampleConversion.h"
#include "engine/SidetoneGenerator.h"
#include "engine/StreamRequest.h"

class EventQueue;
struct StreamFlags;

// The playback direction of a stream: the fixed jitter buffer (byte ring with
// prefill, underrun counting and resync), the per-period render work (pull,
// resample, mute, meter, channel map, close fade, device conversion) and the
// chunk intake from the audio connection.
//
// Threads: Prepare and SetPrefillMs run on the engine thread, Prepare only while
// playbackRunning is clear; Push runs on the audio connection's thread; Render on
// the backend's real-time thread. Render allocates nothing unless a device period
// exceeds what Prepare sized (at least 200 ms of device frames); an Opus stream is
// decoded on its own thread, a block or so ahead, because NetEq allocates. Its ring
// is sized at Prepare too, so such an overlong period also gets partly silence
// from an Opus stream until the next open.
class PlaybackPath {
 public:
  PlaybackPath(StreamFlags& flags, EventQueue& events);
  PlaybackPath(const PlaybackPath&) = delete;
  PlaybackPath& operator=(const PlaybackPath&) = delete;

  void Prepare(const StreamRequest& request, const DeviceFormat& renderFormat, std::uint32_t bufferFrameCount,
               std::uint32_t jitterBufferMs);

  // New delay bounds for the Opus jitter buffer (engine thread).
  void SetOpusDelays(std::uint32_t minMs, std::uint32_t maxMs) { opus_.SetDelays(minMs, maxMs); }
  // NetEq's delays plus the audio decoded ahead of the render path, which waits as well.
  OpusJitterBuffer::Delays OpusDelays();
  // One decoder-statistics snapshot (its current delay with the decoded lead, as above);
  // packetLossRate covers the packets since the previous call (or since the open).
  OpusJitterBuffer::Stats OpusStats();

  // One binary message from the page. False when it was not taken.
  bool Push(const std::uint8_t* data, std::size_t length);
  // Push when it needs no waiting (room in the ring for an f32 chunk, the decoder's lock
  // free for an Opus packet): true when the message was handled as Push handles it, false
  // when nothing was done and only Push can take it.
  bool TryPush(const std::uint8_t* data, std::size_t length);

  // One device period: writes all `bytes` of the buffer.
  void Render(std::uint8_t* buffer, std::uint32_t frames, std::size_t bytes);

  // New prefill level for the fixed buffer; applies at the next prefill.
  void SetPrefillMs(std::uint32_t jitterBufferMs);

  // Empties the ring and releases a writer waiting for room.
  void ClearRing() { ring_.Clear(); }

  // Stops decoding ahead for a closed Opus stream (engine thread, playback not running).
  void StopDecoding() { opusDecoder_.Stop(); }

  Codec StreamCodec() const { return codec_.load(); }
  std::uint64_t Underruns() const { return underruns_.load(); }
  // Of those, Opus periods the decoder thread had not caught up with (a starved machine).
  std::uint64_t LateDecodeUnderruns() const { return lateDecodeUnderruns_.load(std::memory_order_relaxed); }
  std::uint64_t PacketsReceived() const { return packetsReceived_.load(); }
  std::uint64_t PrefillBytes() const { return prefillBytes_.load(); }
  std::size_t RingCapacity() const { return ring_.Capacity(); }
  std::size_t RingAvailable() const { return ring_.Available(); }
  // A writer is held by back-pressure: the ring holds all it can until a period is taken.
  bool WriterWaiting() const { return ring_.WaitingWriteBytes() > 0; }
  // f32: the stream frames queued ahead of the device (ring and resampler input), as the
  // render thread last saw them, and what the queue's level control removed and added.
  std::uint64_t QueuedFrames() const { return queuedFrames_.load(std::memory_order_relaxed); }
  std::uint64_t SplicedOutFrames() const {
    return splicedOut_.load(std::memory_order_relaxed) +
           (codec_.load(std::memory_order_relaxed) == Codec::Opus
                ? opusDecoder_.SkippedFrames() + opus_.BacklogDroppedMs() * streamRate_ / 1000
                : 0);
  }
  std::uint64_t SplicedInFrames() const { return splicedIn_.load(std::memory_order_relaxed); }
  std::uint32_t StreamRate() const { return streamRate_; }
  LevelMeter& Meter() { return meter_; }
  // The keyed tone mixed into every period; keyed from the sidetone connection's thread.
  SidetoneGenerator& Sidetone() { return sidetone_; }

  // The clock a page's pace is judged by: the steady clock; tests run it at the page's pace.
  // Set before Prepare.
  using Clock = std::chrono::steady_clock::time_point (*)();
  void SetClock(Clock clock) { clock_ = clock; }

 private:
  void EnsureBuffers(std::uint32_t frames);
  std::size_t Pull(float* destination, std::size_t frames);
  // Refills input_ from the ring, carrying out a pending splice; returns the frames read.
  std::size_t ReadInput(std::size_t want);
  std::size_t ReadRemoving(std::size_t frames);
  std::size_t ReadStretching(std::size_t frames);
  // Writer thread: a live page's audio arriving before the device took the stream up.
  bool LatePageAudio(std::uint64_t pushedFrames) const;
  // A live page's stream whose device has not taken it up in the first moments after the open.
  bool DeviceIsLate() const;
  double SecondsSinceOpen() const;
  // The backlog limit for this Opus message (0: none); notes how far the page has sent.
  std::uint32_t OpusBacklogLimitMs(const std::uint8_t* data, std::size_t length);
  // The page's jitter buffer in stream frames.
  double PrefillFrames() const;
  // The page has sent more than real time since the open allows (ws thread).
  bool SentAheadOfRealTime(std::uint64_t pushedFrames) const;
  // The most an Opus stream's jitter buffer may gather before it is emptied; 0: no limit.
  std::uint32_t OpusBacklogCapMs() const;
  std::size_t LateStartCapBytes() const;
  // Both return the frames of streamMix_ the stream filled; Render silences the rest.
  std::size_t FillStreamMix(std::uint32_t frames);
  std::size_t FillStreamMixOpus(std::uint32_t frames);
  // f32, playing: one period's look at the queue for its level control.
  void ObserveQueue(std::uint32_t deviceFrames, bool underrun);
  void BeginSidetoneBlock(std::uint32_t frames);
  void MixSidetone(std::uint32_t frames);
  void ApplyCloseFade(std::uint32_t frames);

  StreamFlags& flags_;
  EventQueue& events_;

  // Stream description, written by Prepare.
  std::uint32_t streamRate_ = 0;
  std::uint16_t streamChannels_ = 0;
  std::atomic<Codec> codec_{Codec::F32};
  DeviceFormat renderFormat_;
  SampleLayout deviceLayout_ = SampleLayout::Unsupported;

  Resampler resampler_;
  ByteRing ring_;
  OpusJitterBuffer opus_;
  // One GetAudio per block: NetEq hands out whole 10 ms blocks.
  OpusDecodeThread opusDecoder_{[this](float* destination, std::size_t frames) {
    opus_.ReadFrames(destination, frames);
    return opus_.TakeSpeechEvents();
  }};
  LevelMeter meter_;
  SidetoneGenerator sidetone_;

  // Render-thread buffers.
  std::vector<float> spliceScratch_;  // the queued audio a splice works on
  QueueLevelControl queueControl_;
  QueueLevelControl::Splice pendingSplice_;
  std::atomic<std::uint64_t> queuedFrames_{0};
  std::atomic<std::uint64_t> splicedOut_{0};
  std::atomic<std::uint64_t> splicedIn_{0};
  // Set by Prepare: the live policy and the open's time; the writer's frame count; and
  // whether the device has asked for a period of this stream yet.
  bool liveQueue_ = false;
  // An Opus stream's delay (its jitter buffer, or the adaptive maximum).
  std::uint32_t opusDelayMs_ = 0;
  Clock clock_ = &std::chrono::steady_clock::now;
  std::chrono::steady_clock::time_point openedAt_;
  std::atomic<std::uint64_t> pushedFrames_{0};
  // Set once the page has sent ahead of real time: only such a page can be a bulk sender.
  std::atomic<bool> aheadOfRealTime_{false};
  // Opus: what NetEq may hold beyond its target in a live stream (0: a queued one), and the
  // page's first timestamp (-1: none yet; the writer's threads take turns).
  std::uint32_t opusBacklogLimitMs_ = 0;
  std::atomic<std::int64_t> opusFirstTimestamp_{-1};
  std::atomic<bool> deviceStarted_{false};
  std::vector<float> input_;
  std::size_t inputReadIndex_ = 0;
  std::size_t inputFramesPending_ = 0;
  std::vector<float> streamMix_;
  std::vector<float> deviceMix_;

  std::atomic<std::uint64_t> prefillBytes_{0};
  bool playing_ = false;
  std::uint32_t consecutiveUnderruns_ = 0;
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> lateDecodeUnderruns_{0};
  std::atomic<std::uint64_t> packetsReceived_{0};
  // Render thread, Opus: speech has started, and the decoder's padded frames seen so far.
  bool opusPlaying_ = false;
  std::uint64_t opusLateSeen_ = 0;

  // Close fade.
  bool fadeActive_ = false;
  std::uint32_t fadeLength_ = 0;
  std::uint32_t fadeRemaining_ = 0;
  std::uint32_t tailFrames_ = 0;
  std::uint32_t deviceBufferFrames_ = 0;
};
