/*
 * Queues Opus packets in a NetEq instance and hands them out as interleaved float audio. The
 * insert calls and DecodeBlock meet at mutex_, which guards NetEq and the sequence counters; the
 * decoded block, its read position and the fade belong to the decoding thread and are used without
 * that lock. Create therefore must not overlap ReadFrames, since it replaces the instance and
 * resizes the block. Each Create also raises the generation, by which a packet meant for an
 * earlier stream is turned away. Speech changes wait in flags of their own until TakeSpeechEvents
 * collects them.
 */
#include "engine/OpusJitterBuffer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "api/audio/audio_frame.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/neteq/neteq.h"
#include "api/rtp_headers.h"
#include "modules/audio_coding/neteq/default_neteq_factory.h"
#include "rtc_base/logging.h"
#include "system_wrappers/include/clock.h"

// One NetEq instance with the decoding-side state that belongs to it, so that a
// new stream starts with fresh speech and fade state.
struct OpusJitterBuffer::Holder {
  std::unique_ptr<webrtc::NetEq> neteq;
  // Output of GetAudio, kept here so decoding does not allocate one per block.
  webrtc::AudioFrame frame;

  std::mutex flagMutex;  // taken alone, never inside the adapter lock
  bool resumedPending = false;
  bool concealPending = false;

  // Decoder thread only.
  bool lastNormal = false;
  // True at the start, so the first audible block of a stream is faded in.
  bool wasSilent = true;
  uint64_t fadePos = kFadeInFrames;  // kFadeInFrames: no fade in progress
};

namespace {

// NetEq takes signed delays; without the limit a value above 2147483647 would turn negative.
int ClampDelay(uint32_t ms) { return static_cast<int>(std::min<uint32_t>(ms, std::numeric_limits<int>::max())); }

// NetEq logs at INFO to stderr by default; only its warnings belong in our
// output. The level is process-wide, so every new instance sets it again.
void QuietNetEqLogging() { rtc::LogMessage::LogToDebug(rtc::LS_WARNING); }

}  // namespace

OpusJitterBuffer::OpusJitterBuffer() = default;
OpusJitterBuffer::~OpusJitterBuffer() = default;

bool OpusJitterBuffer::Create(uint16_t channels, uint32_t delayMs) {
  QuietNetEqLogging();
  std::lock_guard<std::mutex> lock(mutex_);
  // The old instance goes and the generation moves on under one lock, so no insert can pair an old
  // generation with the new instance.
  holder_.reset();
  ++generation_;
  auto holder = std::make_unique<Holder>();

  channels_ = channels;
  packetsInserted_ = 0;
  // -1 means no packet yet, because 0 is a valid sequence number.
  firstSeq_ = highestSeq_ = -1;
  lossIntervalReceived_ = lossIntervalLost_ = 0;
  heldMaxMs_ = 0;
  backlogDroppedMs_.store(0, std::memory_order_relaxed);

  webrtc::NetEq::Config config;
  config.sample_rate_hz = kSampleRateHz;
  // The library's builtin decoder factory has no Opus: ask for Opus alone.
  holder->neteq =
      webrtc::DefaultNetEqFactory().CreateNetEq(config, webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(),
                                                webrtc::Clock::GetRealTimeClock());
  // Stereo is asked for whatever `channels` is; DecodeBlock maps the decoded channels to the
  // wanted ones.
  const bool registered =
      holder->neteq->RegisterPayloadType(kPayloadType,
                                         webrtc::SdpAudioFormat("opus", kSampleRateHz, 2, {{"stereo", "1"}}));
  holder_ = std::move(holder);

  // Sized for the largest block DecodeBlock stores, so decoding never has to grow it.
  block_.assign(static_cast<size_t>(channels_) * kBlockCapacityFrames, 0.0f);
  blockFrames_ = blockRead_ = 0;
  if (!registered) return false;
  SetDelaysLocked(delayMs, delayMs);
  return true;
}

void OpusJitterBuffer::SetDelays(uint32_t minMs, uint32_t maxMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  SetDelaysLocked(minMs, maxMs);
}

// Keeps the delays as asked for. A temporary lower maximum is held apart in heldMaxMs_, so ending
// it only takes another ApplyDelaysLocked.
void OpusJitterBuffer::SetDelaysLocked(uint32_t minMs, uint32_t maxMs) {
  minDelayMs_ = minMs;
  maxDelayMs_ = maxMs;
  ApplyDelaysLocked();
}

void OpusJitterBuffer::ApplyDelaysLocked() {
  if (!holder_) return;
  uint32_t maxMs = maxDelayMs_;
  // A maximum of 0 stands for no limit, so the held value replaces it. Otherwise the lower of the
  // two counts, but never less than the minimum: with 40 to 200 asked for and 70 held the maximum
  // is 70, and with a minimum of 100 it is 100.
  if (heldMaxMs_ != 0) maxMs = std::max(minDelayMs_, maxMs == 0 ? heldMaxMs_ : std::min(maxMs, heldMaxMs_));
  // NetEq refuses a maximum below the current minimum and a minimum above the
  // current maximum; dropping the minimum first makes every pair reachable.
  holder_->neteq->SetMinimumDelay(0);
  holder_->neteq->SetMaximumDelay(ClampDelay(maxMs));
  holder_->neteq->SetMinimumDelay(ClampDelay(minDelayMs_));
}

// Drops a backlog that has grown more than `limitMs` above the target, then holds the maximum
// delay down for a while so that the buffer does not settle at the old depth again. A `limitMs` of
// 0 turns the dropping off, but a hold already begun still runs out here.
void OpusJitterBuffer::LimitBacklogLocked(uint32_t timestamp, uint32_t limitMs) {
  webrtc::NetEq& neteq = *holder_->neteq;
  // The signed difference stays right when the 32-bit timestamp wraps: with the end at 100, a
  // timestamp of 4294967200 gives -196, so the hold goes on.
  if (heldMaxMs_ != 0 && static_cast<int32_t>(timestamp - heldUntilTimestamp_) >= 0) {
    heldMaxMs_ = 0;
    ApplyDelaysLocked();
  }
  if (limitMs == 0 || firstSeq_ < 0) return;
  // This call leaves the interval statistics alone; NetworkStatistics, which ReadStats uses, would
  // restart them.
  const webrtc::NetEqNetworkStatistics now = neteq.CurrentNetworkStatistics();
  const uint32_t target = std::max<uint32_t>(now.preferred_buffer_size_ms, minDelayMs_);
  // With a target of 60 and a limit of 100, 160 ms is kept and 161 ms is flushed.
  if (now.current_buffer_size_ms <= target + limitMs) return;
  neteq.FlushBuffers();
  backlogDroppedMs_.fetch_add(now.current_buffer_size_ms, std::memory_order_relaxed);
  // A packet's worth above the old target, so that the first packets do not underrun.
  heldMaxMs_ = target + 10;
  // One second in timestamp units, so the hold is measured by the stream's own clock and not by
  // elapsed time.
  heldUntilTimestamp_ = timestamp + static_cast<uint32_t>(kSampleRateHz);
  ApplyDelaysLocked();
}

// A caller fetches this when its stream starts and passes it with each packet; after the next
// Create those packets are refused.
uint64_t OpusJitterBuffer::Generation() {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

bool OpusJitterBuffer::Insert(uint16_t sequenceNumber, uint32_t timestamp, const uint8_t* payload, size_t length,
                              uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  return InsertLocked(sequenceNumber, timestamp, payload, length, generation, 0);
}

// False means only that the generation is out of date. An empty packet, or one that comes before
// Create, is ignored and still gives true. The caller holds mutex_.
bool OpusJitterBuffer::InsertLocked(uint16_t sequenceNumber, uint32_t timestamp, const uint8_t* payload, size_t length,
                                    uint64_t generation, uint32_t backlogLimitMs) {
  if (generation != kAnyGeneration && generation != generation_) return false;
  if (!holder_ || length == 0 || payload == nullptr) return true;

  // Must come before the insert, or a flush would throw away the new packet too.
  LimitBacklogLocked(timestamp, backlogLimitMs);
  webrtc::RTPHeader header;
  header.markerBit = false;
  header.payloadType = kPayloadType;
  header.sequenceNumber = sequenceNumber;
  header.timestamp = timestamp;
  header.ssrc = kSsrc;
  // A refused packet still counts as received: it then shows as lost or discarded.
  holder_->neteq->InsertPacket(header, rtc::ArrayView<const uint8_t>(payload, length));
  ++packetsInserted_;

  if (firstSeq_ < 0) {
    firstSeq_ = highestSeq_ = sequenceNumber;
    return true;
  }
  // Distance from the highest packet so far, on the 16-bit circle: later
  // packets move it on across the 65535 -> 0 wrap, older ones leave it.
  const int16_t d =
      static_cast<int16_t>(static_cast<uint16_t>(sequenceNumber - static_cast<uint16_t>(highestSeq_ & 0xFFFF)));
  // highestSeq_ itself is not cut to 16 bits: after 65535, packet 0 gives a distance of 1 and
  // moves it to 65536. A late 65534 then gives -2 and changes nothing.
  if (d > 0) highestSeq_ += d;
  return true;
}

bool OpusJitterBuffer::ParseMessageHeader(const uint8_t* data, size_t length, uint16_t* sequenceNumber,
                                          uint32_t* timestamp) {
  // A header with no payload behind it is refused too. Both fields are little-endian: the bytes 34
  // 12 (hex) give sequence number 0x1234.
  if (data == nullptr || length <= kMessageHeaderBytes) return false;
  *sequenceNumber = static_cast<uint16_t>(data[0] | (data[1] << 8));
  *timestamp = static_cast<uint32_t>(data[2]) | (static_cast<uint32_t>(data[3]) << 8) |
               (static_cast<uint32_t>(data[4]) << 16) | (static_cast<uint32_t>(data[5]) << 24);
  return true;
}

// Parsing needs no shared state and is done before the lock. False covers both a malformed message
// and an outdated generation.
bool OpusJitterBuffer::InsertMessage(const uint8_t* data, size_t length, uint64_t generation, uint32_t backlogLimitMs) {
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  if (!ParseMessageHeader(data, length, &sequenceNumber, &timestamp)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return InsertLocked(sequenceNumber, timestamp, data + kMessageHeaderBytes, length - kMessageHeaderBytes, generation,
                      backlogLimitMs);
}

std::optional<bool> OpusJitterBuffer::TryInsertMessage(const uint8_t* data, size_t length, uint64_t generation,
                                                       uint32_t backlogLimitMs) {
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  if (!ParseMessageHeader(data, length, &sequenceNumber, &timestamp)) return false;
  // Gives up at once when another thread holds the lock. The empty result means nothing was
  // inserted and the same message can be offered again, unlike false, which is final for it.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return InsertLocked(sequenceNumber, timestamp, data + kMessageHeaderBytes, length - kMessageHeaderBytes, generation,
                      backlogLimitMs);
}

// Serves reads of any size from whole decoded blocks, keeping the rest for the next call. With
// blocks of 480 frames, a read of 700 takes 480 and 220 and leaves 260.
void OpusJitterBuffer::ReadFrames(float* destination, size_t frames) {
  const size_t channels = channels_;
  if (!holder_) {
    std::fill(destination, destination + frames * channels, 0.0f);
    return;
  }
  size_t written = 0;
  while (written < frames) {
    if (blockRead_ == blockFrames_) {
      DecodeBlock();
      // No frames means decoding failed. The rest becomes silence instead of looping here, and the
      // next read tries again.
      if (blockFrames_ == 0) {
        std::fill(destination + written * channels, destination + frames * channels, 0.0f);
        return;
      }
    }
    const size_t n = std::min(blockFrames_ - blockRead_, frames - written);
    std::copy_n(block_.data() + blockRead_ * channels, n * channels, destination + written * channels);
    blockRead_ += n;
    written += n;
  }
}

void OpusJitterBuffer::DecodeBlock() {
  // Emptied first, so that a failed decode leaves the zero count ReadFrames looks for.
  blockFrames_ = blockRead_ = 0;
  Holder& h = *holder_;
  bool muted = false;
  int result;
  {
    // Held for the NetEq call alone, so inserting threads do not wait for the conversion and fade.
    std::lock_guard<std::mutex> lock(mutex_);
    result = h.neteq->GetAudio(&h.frame, &muted);
  }
  if (result != webrtc::NetEq::kOK) return;

  // Conversion, fade and speech tracking touch only decoder-thread data.
  const webrtc::AudioFrame& frame = h.frame;
  const size_t channels = channels_;
  const size_t decodedChannels = frame.num_channels_;
  const size_t frames = std::min(frame.samples_per_channel_, kBlockCapacityFrames);
  // Source samples are not read in either case; with no decoded channels, `decodedChannels - 1`
  // below would wrap.
  const bool silentSource = muted || decodedChannels == 0;
  const int16_t* source = frame.data();
  constexpr float kScale = 1.0f / 32768.0f;
  for (size_t i = 0; i < frames; ++i) {
    float* out = block_.data() + i * channels;
    for (size_t j = 0; j < channels; ++j) {
      // A wanted channel beyond the decoded ones repeats the last, so mono fills both sides of
      // stereo; surplus decoded channels are left out. A sample of 16384 becomes 0.5.
      out[j] = silentSource ? 0.0f : source[i * decodedChannels + std::min(j, decodedChannels - 1)] * kScale;
    }
  }
  blockFrames_ = frames;

  // Fade in after a wholly silent block, from its first audible frame on; the
  // fade may run on into the next blocks. Short pauses inside a block keep
  // full level.
  size_t first = frames;
  // Walks single samples and turns the index into a frame: in stereo, index 7 is frame 3.
  for (size_t i = 0; i < frames * channels && first == frames; ++i) {
    if (std::fabs(block_[i]) >= kSilenceThreshold) first = i / channels;
  }
  if (first == frames) {
    h.wasSilent = true;
  } else {
    // Only a silent block before this one restarts the fade; otherwise a fade that has not ended
    // goes on from fadePos.
    if (h.wasSilent) h.fadePos = 0;
    h.wasSilent = false;
    // A raised cosine: gain 0 at the first audible frame and 0.5 halfway. The frames before
    // `first` are below the threshold and stay as they are.
    for (size_t i = first; i < frames && h.fadePos < kFadeInFrames; ++i, ++h.fadePos) {
      const float gain =
          static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(h.fadePos) / kFadeInFrames));
      float* out = block_.data() + i * channels;
      for (size_t j = 0; j < channels; ++j) out[j] *= gain;
    }
  }

  const bool normal = frame.speech_type_ == webrtc::AudioFrame::kNormalSpeech;
  // Only a change raises a flag. As lastNormal starts false, the first normal block counts as
  // resumed, while concealment before it reports nothing.
  if (normal != h.lastNormal) {
    std::lock_guard<std::mutex> lock(h.flagMutex);
    if (normal) {
      h.resumedPending = true;
    } else {
      h.concealPending = true;
    }
    h.lastNormal = normal;
  }
}

// Changes add up between calls, so both flags can be set at once, and their order is not kept. The
// flags have their own lock, so this never waits for a decode.
OpusJitterBuffer::SpeechEvents OpusJitterBuffer::TakeSpeechEvents() {
  SpeechEvents events;
  if (!holder_) return events;
  std::lock_guard<std::mutex> lock(holder_->flagMutex);
  events.resumed = holder_->resumedPending;
  events.concealStarted = holder_->concealPending;
  holder_->resumedPending = holder_->concealPending = false;
  return events;
}

// Returns the milliseconds dropped, or 0 when nothing was; a level of exactly `maxMs` is kept.
// Unlike LimitBacklogLocked it neither holds the delay down nor adds to backlogDroppedMs_.
int32_t OpusJitterBuffer::FlushIfAbove(int32_t maxMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!holder_) return 0;
  // The unfiltered level: the filtered one moves only as audio is pulled.
  const int32_t held = holder_->neteq->CurrentNetworkStatistics().current_buffer_size_ms;
  if (held <= maxMs) return 0;
  holder_->neteq->FlushBuffers();
  return held;
}

OpusJitterBuffer::Delays OpusJitterBuffer::ReadDelays() {
  std::lock_guard<std::mutex> lock(mutex_);
  Delays delays;
  if (!holder_) return delays;
  delays.targetMs = holder_->neteq->TargetDelayMs();
  delays.currentMs = holder_->neteq->FilteredCurrentDelayMs();
  return delays;
}

// Each call also closes an interval: the loss rate and NetEq's own rates cover the time since the
// previous call, so a second regular caller would shorten the first one's intervals.
OpusJitterBuffer::Stats OpusJitterBuffer::ReadStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats s;
  if (!holder_) return s;
  webrtc::NetEq& neteq = *holder_->neteq;
  webrtc::NetEqNetworkStatistics network{};
  neteq.NetworkStatistics(&network);
  const webrtc::NetEqLifetimeStatistics lifetime = neteq.GetLifetimeStatistics();
  s.targetDelayMs = neteq.TargetDelayMs();
  s.currentDelayMs = neteq.FilteredCurrentDelayMs();
  s.bufferMs = network.current_buffer_size_ms;

  s.packetsReceived = packetsInserted_;
  if (firstSeq_ >= 0) {
    // The span of sequence numbers less the packets received: 10 to 19 with 8 received gives 2
    // lost. Duplicates can push this below zero, which counts as none.
    const int64_t lost = (highestSeq_ - firstSeq_ + 1) - static_cast<int64_t>(packetsInserted_);
    s.packetsLost = lost > 0 ? static_cast<uint64_t>(lost) : 0;
  }
  // A late packet can lower the total since the last call; the unsigned difference would then
  // wrap, so it is taken as 0.
  const uint64_t lostDelta = s.packetsLost > lossIntervalLost_ ? s.packetsLost - lossIntervalLost_ : 0;
  const uint64_t receivedDelta =
      s.packetsReceived > lossIntervalReceived_ ? s.packetsReceived - lossIntervalReceived_ : 0;
  // 2 lost and 98 received give 0.02.
  s.packetLossRate = lostDelta + receivedDelta == 0
                         ? 0.0
                         : static_cast<double>(lostDelta) / static_cast<double>(receivedDelta + lostDelta);
  lossIntervalLost_ = s.packetsLost;
  lossIntervalReceived_ = s.packetsReceived;

  // NetEq gives these rates as fractions of 16384, so 4096 reads as 0.25.
  constexpr double kQ14 = 16384.0;
  s.expandRate = network.expand_rate / kQ14;
  s.speechExpandRate = network.speech_expand_rate / kQ14;
  s.preemptiveRate = network.preemptive_rate / kQ14;
  s.accelerateRate = network.accelerate_rate / kQ14;
  s.fecRate = network.secondary_decoded_rate / kQ14;
  s.meanWaitingMs = network.mean_waiting_time_ms;
  s.maxWaitingMs = network.max_waiting_time_ms;

  s.totalSamplesReceived = lifetime.total_samples_received;
  s.concealedSamples = lifetime.concealed_samples;
  s.concealmentEvents = lifetime.concealment_events;
  s.silentConcealedSamples = lifetime.silent_concealed_samples;
  s.packetsDiscarded = lifetime.packets_discarded;
  s.fecPacketsReceived = lifetime.fec_packets_received;
  s.interruptionCount = lifetime.interruption_count;
  s.totalInterruptionMs = lifetime.total_interruption_duration_ms;
  // Nothing has been emitted at the start of a stream, and the division would be by zero.
  s.averageDelayMs = lifetime.jitter_buffer_emitted_count == 0
                         ? 0.0
                         : static_cast<double>(lifetime.jitter_buffer_delay_ms) /
                               static_cast<double>(lifetime.jitter_buffer_emitted_count);
  return s;
}

// -1 until a packet arrives after Create.
int64_t OpusJitterBuffer::FirstSequence() {
  std::lock_guard<std::mutex> lock(mutex_);
  return firstSeq_;
}

// Can exceed 65535, since it counts on across wraps; its low 16 bits are the number the packet
// carried.
int64_t OpusJitterBuffer::HighestSequence() {
  std::lock_guard<std::mutex> lock(mutex_);
  return highestSeq_;
}
