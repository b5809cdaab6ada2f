#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The adaptive jitter buffer of an Opus playback stream: one WebRTC NetEq
// instance that reorders, decodes, conceals losses and stretches time to hold
// its target delay, plus the glue the render path needs (10 ms float blocks in
// the stream's channel layout, a fade-in after silence, speech-state events).
//
// Threads: Insert/InsertMessage run on the audio connection's thread,
// ReadFrames and TakeSpeechEvents on the stream's decoder thread (which feeds
// the render thread, see OpusDecodeThread), the rest on the engine thread.
// Create replaces the decoder and the block buffers, so it must not overlap
// ReadFrames or TakeSpeechEvents: the engine stops the decoder thread first.
class OpusJitterBuffer {
 public:
  static constexpr int kPayloadType = 111;
  static constexpr uint32_t kSsrc = 1;
  static constexpr int kSampleRateHz = 48000;
  // Frames `block` holds: 20 ms at 48 kHz, twice one NetEq output block.
  static constexpr size_t kBlockCapacityFrames = 960;
  // Length of the fade-in after silence, in frames (20 ms at 48 kHz).
  static constexpr uint64_t kFadeInFrames = 960;
  // Samples quieter than this (in absolute value) count as silence for the fade-in.
  static constexpr float kSilenceThreshold = 0.0001f;
  // An audio-channel message: sequence number (u16 LE), timestamp (u32 LE), Opus packet.
  static constexpr size_t kMessageHeaderBytes = 6;

  // Speech-state changes since the last TakeSpeechEvents.
  struct SpeechEvents {
    bool resumed = false;         // normal speech output began -> "playing"
    bool concealStarted = false;  // normal speech output ended -> "underrun"
  };

  struct Delays {
    int32_t targetMs = 0;
    int32_t currentMs = 0;
  };

  // One statistics snapshot; all zero while no decoder exists. The rates, the
  // waiting times and packetLossRate cover the interval since the previous
  // ReadStats (NetEq restarts its network statistics on every read); the
  // other counters are cumulative since Create.
  struct Stats {
    int32_t targetDelayMs = 0;
    int32_t currentDelayMs = 0;
    int32_t bufferMs = 0;
    uint64_t packetsReceived = 0;
    uint64_t packetsLost = 0;
    double expandRate = 0;
    double speechExpandRate = 0;
    double preemptiveRate = 0;
    double accelerateRate = 0;
    double fecRate = 0;
    int32_t meanWaitingMs = 0;  // -1 when no packet left the buffer in the interval
    int32_t maxWaitingMs = 0;   // -1 likewise
    uint64_t totalSamplesReceived = 0;
    uint64_t concealedSamples = 0;
    uint64_t concealmentEvents = 0;
    uint64_t silentConcealedSamples = 0;
    uint64_t packetsDiscarded = 0;
    uint64_t fecPacketsReceived = 0;
    int32_t interruptionCount = 0;
    int32_t totalInterruptionMs = 0;
    double averageDelayMs = 0;
    // Lost ÷ (received + lost) over the packets counted since the previous ReadStats.
    double packetLossRate = 0;
  };

  OpusJitterBuffer();
  ~OpusJitterBuffer();
  OpusJitterBuffer(const OpusJitterBuffer&) = delete;
  OpusJitterBuffer& operator=(const OpusJitterBuffer&) = delete;

  // Builds a fresh NetEq for a stream of `channels` playback channels with
  // minimum and maximum delay both `delayMs`, and resets every counter,
  // including the packet-loss interval. False when NetEq refused the Opus
  // payload type (the instance stays and refuses every packet).
  bool Create(uint16_t channels, uint32_t delayMs);

  // Minimum 0, then maximum, then minimum, so that any new pair is accepted
  // whatever the old one was. NetEq refuses values outside 0-10000 ms.
  void SetDelays(uint32_t minMs, uint32_t maxMs);

  // Which decoder instance is current: a new number at every Create.
  uint64_t Generation();
  static constexpr uint64_t kAnyGeneration = ~uint64_t{0};

  // One Opus packet with its RTP sequence number and 48 kHz timestamp. An empty
  // payload, or a call before Create, does nothing. A packet read for another
  // generation than the current one (a stream closed and the next one created in
  // between) is dropped and the call returns false: it must not become the new
  // stream's first sequence number.
  bool Insert(uint16_t sequenceNumber, uint32_t timestamp, const uint8_t* payload, size_t length,
              uint64_t generation = kAnyGeneration);

  // One binary audio-channel message (6-byte header, then the packet). Messages
  // of 6 bytes or fewer are ignored and return false, as do stale ones (above);
  // otherwise the packet is inserted and the call returns true (the caller counts
  // it as received).
  //
  // `backlogLimitMs` (0: none) is for a live stream: when NetEq holds more than that beyond
  // its target as the packet arrives (a stall of the page, the bridge or the device piled
  // packets up), it is emptied and starts again from this packet. NetEq would speed such a
  // backlog away only over seconds, and a late burst also lifts its target for seconds.
  bool InsertMessage(const uint8_t* data, size_t length, uint64_t generation = kAnyGeneration,
                     uint32_t backlogLimitMs = 0);
  // The same when the adapter lock is free at once; nothing (and no insertion) while the
  // decoder holds it, so a caller that must not wait can hand the message on instead.
  std::optional<bool> TryInsertMessage(const uint8_t* data, size_t length, uint64_t generation = kAnyGeneration,
                                       uint32_t backlogLimitMs = 0);

  // Reads the little-endian header of an audio-channel message; false when the
  // message is too short to carry a packet after it.
  static bool ParseMessageHeader(const uint8_t* data, size_t length, uint16_t* sequenceNumber, uint32_t* timestamp);

  // Writes exactly `frames` interleaved frames of `channels` floats, padding
  // with silence when the decoder has nothing (or before Create).
  void ReadFrames(float* destination, size_t frames);

  // Takes and clears the pending speech-state changes.
  SpeechEvents TakeSpeechEvents();

  // Empties the packet and sync buffers when they hold more than `maxMs` of audio, so that
  // the next packet starts the stream afresh. Returns the milliseconds dropped (0: none).
  int32_t FlushIfAbove(int32_t maxMs);

  // Milliseconds emptied by the backlog limit since Create.
  uint64_t BacklogDroppedMs() const { return backlogDroppedMs_.load(std::memory_order_relaxed); }

  // NetEq's target delay and filtered current delay; (0, 0) before Create.
  Delays ReadDelays();

  Stats ReadStats();

  // Sequence tracking: the first sequence number and the highest one seen,
  // unwrapped across 65535 -> 0; -1 before the first packet.
  int64_t FirstSequence();
  int64_t HighestSequence();

 private:
  struct Holder;

  void SetDelaysLocked(uint32_t minMs, uint32_t maxMs);
  void ApplyDelaysLocked();
  void LimitBacklogLocked(uint32_t timestamp, uint32_t limitMs);
  void DecodeBlock();

  // Adapter lock held.
  bool InsertLocked(uint16_t sequenceNumber, uint32_t timestamp, const uint8_t* payload, size_t length,
                    uint64_t generation, uint32_t backlogLimitMs);

  std::mutex mutex_;  // the adapter lock: the fields below and every NetEq call
  std::unique_ptr<Holder> holder_;
  uint64_t packetsInserted_ = 0;
  uint64_t generation_ = 0;
  int64_t firstSeq_ = -1;
  int64_t highestSeq_ = -1;
  uint64_t lossIntervalReceived_ = 0;  // counts at the previous ReadStats
  uint64_t lossIntervalLost_ = 0;
  uint32_t minDelayMs_ = 0;  // as the engine set them
  uint32_t maxDelayMs_ = 0;
  // After a backlog was emptied NetEq starts again at its long initial target; until a
  // second of new packets has taught it the stream again, its maximum is held at what it
  // aimed at before (0: not held).
  uint32_t heldMaxMs_ = 0;
  uint32_t heldUntilTimestamp_ = 0;
  std::atomic<uint64_t> backlogDroppedMs_{0};

  // Decoder-thread state, sized by Create.
  uint16_t channels_ = 0;
  std::vector<float> block_;
  size_t blockFrames_ = 0;
  size_t blockRead_ = 0;
};
