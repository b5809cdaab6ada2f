#include "engine/PlaybackPath.h"
#include "engine/StreamFormat.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/AddressWait.h"
#include "base/Log.h"
#include "engine/AudioSplice.h"
#include "engine/EventQueue.h"
#include "engine/StreamFlags.h"

namespace {

constexpr std::uint32_t kPushTimeoutMs = 2000;

std::uint64_t TickCountMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Splices: the seam's crossfade, and the pitch periods a stretch may repeat (80-400 Hz).
constexpr std::uint32_t kSpliceFadeUs = 5000;
constexpr std::uint32_t kStretchMinUs = 2500;
constexpr std::uint32_t kStretchMaxUs = 12500;
// A device that has not asked for the stream's first period this long after the open
// took the stream up late.
constexpr double kLateDeviceSeconds = 0.2;
// What an Opus stream of a live page may gather beyond its delay before a late device
// starts: two 10 ms packets.
constexpr std::uint32_t kOpusLateStartMs = 20;
// What a live Opus stream may hold beyond NetEq's target before it starts again from the
// newest packet (unless the page accepts more), and the least a page may choose: NetEq's
// level swings by a packet or two in normal play.
constexpr std::uint32_t kOpusBacklogExtraMs = 60;
constexpr std::uint32_t kOpusBacklogExtraMinMs = 40;
// Before this, a backlog is the start's (see the late start), not a stall's.
constexpr double kOpusBacklogAfterSeconds = 1.0;
// How far below the wanted removal a seam may be chosen to match the audio.
constexpr std::uint32_t kRemoveSearchUs = 10000;

std::size_t FramesForUs(std::uint32_t us, std::uint32_t rate) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<std::uint64_t>(us) * rate / 1000000));
}

std::uint64_t BytesForMs(std::uint32_t ms, std::uint16_t channels, std::uint32_t rate) {
  return static_cast<std::uint64_t>(ms) * (static_cast<std::uint64_t>(channels) * rate * kStreamBytesPerSample) / 1000;
}

}  // namespace

PlaybackPath::PlaybackPath(StreamFlags& flags, EventQueue& events) : flags_(flags), events_(events) {}

void PlaybackPath::Prepare(const StreamRequest& request, const DeviceFormat& renderFormat,
                           std::uint32_t bufferFrameCount, std::uint32_t jitterBufferMs) {
  streamRate_ = request.sampleRate;
  streamChannels_ = request.playbackChannels;
  codec_.store(request.codec);
  renderFormat_ = renderFormat;
  deviceLayout_ = LayoutOf(renderFormat);

  resampler_.Configure(streamChannels_, streamRate_, renderFormat_.sampleRate);
  // The decoder thread must be out of the jitter buffer before Create replaces it.
  opusDecoder_.Stop();
  if (request.codec == Codec::Opus) {
    // A fresh decoder per open also restarts every counter and the packet-loss interval.
    opus_.Create(streamChannels_, jitterBufferMs);
    if (request.adaptiveJitterBuffer.enabled) {
      opus_.SetDelays(request.adaptiveJitterBuffer.minMs, request.adaptiveJitterBuffer.maxMs);
    }
  }
  packetsReceived_.store(0);
  meter_.Reset(streamChannels_);

  // At least 200 ms of device frames, so no ordinary period makes the render thread allocate.
  const std::size_t maxFrames = std::max<std::size_t>(bufferFrameCount, renderFormat_.sampleRate / 5);
  streamMix_.assign(maxFrames * streamChannels_, 0.0f);
  deviceMix_.assign(maxFrames * renderFormat_.channels, 0.0f);
  const std::size_t inputFrames = renderFormat_.sampleRate == 0
                                      ? kResamplerSlackFrames
                                      : maxFrames * streamRate_ / renderFormat_.sampleRate + kResamplerSlackFrames;
  input_.assign(inputFrames * streamChannels_, 0.0f);
  inputReadIndex_ = 0;
  inputFramesPending_ = 0;
  opusPlaying_ = false;
  opusLateSeen_ = 0;
  if (request.codec == Codec::Opus) opusDecoder_.Start(streamChannels_, inputFrames, request.queue.live);

  ring_.Resize(static_cast<std::size_t>(streamChannels_) * streamRate_ * kStreamBytesPerSample * kStreamRingMs / 1000);
  prefillBytes_.store(BytesForMs(jitterBufferMs, streamChannels_, streamRate_));

  // The queue's level control: aims at the prefill plus the device's buffer (at least 2 ms)
  // and accepts the page's extra latency, by default half that margin (at least 2 ms).
  const std::size_t ringFrames = static_cast<std::size_t>(streamRate_) * kStreamRingMs / 1000;
  const std::size_t deviceBufferStreamFrames =
      renderFormat_.sampleRate == 0
          ? 0
          : static_cast<std::size_t>(bufferFrameCount) * streamRate_ / renderFormat_.sampleRate;
  QueueLevelControl::Config control;
  control.enabled = request.codec == Codec::F32 && request.queue.live;
  control.streamRate = streamRate_;
  control.prefillFrames = static_cast<std::size_t>(jitterBufferMs) * streamRate_ / 1000;
  control.marginFrames = std::max(deviceBufferStreamFrames, FramesForUs(2000, streamRate_));
  control.toleranceFrames = request.queue.maxExtraMs
                                ? static_cast<std::size_t>(*request.queue.maxExtraMs) * streamRate_ / 1000
                                : std::max(control.marginFrames / 2, FramesForUs(2000, streamRate_));
  queueControl_.Reset(control);
  liveQueue_ = request.queue.live;
  opusDelayMs_ = request.adaptiveJitterBuffer.enabled ? request.adaptiveJitterBuffer.maxMs : jitterBufferMs;
  opusBacklogLimitMs_ =
      request.queue.live ? std::max(request.queue.maxExtraMs.value_or(kOpusBacklogExtraMs), kOpusBacklogExtraMinMs) : 0;
  opusFirstTimestamp_.store(-1, std::memory_order_relaxed);
  deviceStarted_.store(false);
  pushedFrames_.store(0);
  openedAt_ = clock_();
  aheadOfRealTime_.store(false);
  pendingSplice_ = {};
  queuedFrames_.store(0);
  splicedOut_.store(0);
  splicedIn_.store(0);
  if (control.enabled) {
    spliceScratch_.assign((ringFrames + FramesForUs(kSpliceFadeUs, streamRate_) +
                           FramesForUs(kStretchMaxUs, streamRate_)) *
                              streamChannels_,
                          0.0f);
  }

  playing_ = false;
  consecutiveUnderruns_ = 0;
  underruns_.store(0);
  lateDecodeUnderruns_.store(0);
  deviceBufferFrames_ = bufferFrameCount;
  fadeActive_ = false;
  flags_.closeFadeRequested.store(false);
  flags_.closeFadeDone.store(0);
}

void PlaybackPath::SetPrefillMs(std::uint32_t jitterBufferMs) {
  prefillBytes_.store(BytesForMs(jitterBufferMs, streamChannels_, streamRate_));
  queueControl_.SetPrefillFrames(static_cast<std::size_t>(jitterBufferMs) * streamRate_ / 1000);
}

bool PlaybackPath::Push(const std::uint8_t* data, std::size_t length) {
  // Read before the checks: a stream closed (and perhaps the next one opened) after them
  // changes these, and the write below is then dropped instead of landing in the new one.
  const std::uint64_t ringEpoch = ring_.Epoch();
  const std::uint64_t decoderGeneration = opus_.Generation();
  if (!flags_.playbackOpen.load()) return false;
  if (codec_.load() == Codec::F32) {
    const std::uint32_t frameBytes = flags_.bytesPerStreamFrame.load();
    if (frameBytes == 0 || length % frameBytes != 0) {
      Log(LogLevel::Warn, "AudioEngine: dropping misaligned or unexpected PCM chunk");
      return false;
    }
    if (length == 0) return true;
    queueControl_.NoteChunk(length / frameBytes);
    const std::size_t frames = length / frameBytes;
    const std::uint64_t pushed = pushedFrames_.fetch_add(frames, std::memory_order_relaxed) + frames;
    if (!aheadOfRealTime_.load(std::memory_order_relaxed) && SentAheadOfRealTime(pushed)) {
      aheadOfRealTime_.store(true, std::memory_order_release);
    }
    if (LatePageAudio(pushed) && ring_.Available() + length > LateStartCapBytes()) {
      // The device has not taken the stream up yet, and a page sending in real time has
      // queued more than it ever needs: queued further (or held back) it would all stay as
      // latency for the rest of the stream. The newest audio waits for the device instead
      // of the oldest being trimmed later.
      splicedOut_.fetch_add(frames, std::memory_order_relaxed);
      return true;
    }
    if (ring_.Write(data, length, kPushTimeoutMs, ringEpoch) == 0) {
      if (ring_.Epoch() != ringEpoch) return false;  // its stream closed meanwhile
      Log(LogLevel::Warn, "AudioEngine: playback buffer stayed full; dropping chunk");
    }
    return true;
  }
  // Opus: a 6-byte header (sequence number, timestamp) and at least one byte of packet.
  if (const std::uint32_t capMs = OpusBacklogCapMs()) {
    // Packets gathered while the device had not started would all play, and NetEq speeds
    // such a backlog away only slowly; a live page's stream starts from its newest instead.
    const std::int32_t dropped = opus_.FlushIfAbove(static_cast<std::int32_t>(capMs));
    splicedOut_.fetch_add(static_cast<std::uint64_t>(dropped) * streamRate_ / 1000, std::memory_order_relaxed);
  }
  if (!opus_.InsertMessage(data, length, decoderGeneration, OpusBacklogLimitMs(data, length))) return false;
  packetsReceived_.fetch_add(1);
  return true;
}

bool PlaybackPath::TryPush(const std::uint8_t* data, std::size_t length) {
  const std::uint64_t decoderGeneration = opus_.Generation();
  if (flags_.playbackOpen.load() && codec_.load() == Codec::Opus) {
    // Before a late device starts, Push trims what NetEq gathered (that may wait for its lock).
    if (OpusBacklogCapMs() != 0) return false;
    const std::optional<bool> inserted =
        opus_.TryInsertMessage(data, length, decoderGeneration, OpusBacklogLimitMs(data, length));
    if (!inserted) return false;  // the decoder holds the lock: Push waits for it
    if (*inserted) packetsReceived_.fetch_add(1);
    return true;
  }
  // This is the ring's only writer and the reader only frees room, so a chunk that fits
  // now is stored by Push without waiting. One that does not waits there, on a worker.
  const std::uint32_t frameBytes = flags_.bytesPerStreamFrame.load();
  const bool pushWouldWait = flags_.playbackOpen.load() && frameBytes != 0 && length % frameBytes == 0 &&
                             ring_.Available() + length > ring_.Capacity();
  if (pushWouldWait) return false;
  Push(data, length);
  return true;
}

std::size_t PlaybackPath::LateStartCapBytes() const {
  // The prefill and 100 ms: the level control trims what is more than its target.
  return static_cast<std::size_t>(prefillBytes_.load()) +
         static_cast<std::size_t>(streamChannels_) * kStreamBytesPerSample * streamRate_ / 10;
}

bool PlaybackPath::DeviceIsLate() const {
  if (!liveQueue_ || deviceStarted_.load(std::memory_order_acquire)) return false;
  // In the first moments a live page and one queueing on purpose look alike; a device is
  // late only after that.
  return SecondsSinceOpen() >= kLateDeviceSeconds;
}

std::uint32_t PlaybackPath::OpusBacklogCapMs() const {
  // Before the device starts nothing plays yet: whatever it would find beyond its delay and
  // a packet or two is latency. Once playing, NetEq speeds a backlog away itself: emptying it
  // then costs a gap and restarts NetEq at its long initial target.
  return DeviceIsLate() ? opusDelayMs_ + kOpusLateStartMs : 0;
}

std::uint32_t PlaybackPath::OpusBacklogLimitMs(const std::uint8_t* data, std::size_t length) {
  if (opusBacklogLimitMs_ == 0) return 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  if (!OpusJitterBuffer::ParseMessageHeader(data, length, &sequence, &timestamp)) return 0;
  // How far the page's stream has got since its first packet (48 kHz timestamps), to tell a
  // page queueing ahead of real time on purpose, whose backlog is left alone.
  std::int64_t first = opusFirstTimestamp_.load(std::memory_order_relaxed);
  if (first < 0) {
    first = timestamp;
    opusFirstTimestamp_.store(first, std::memory_order_relaxed);
  }
  const auto sent = static_cast<std::int32_t>(timestamp - static_cast<std::uint32_t>(first));
  if (sent > 0 && !aheadOfRealTime_.load(std::memory_order_relaxed) &&
      SentAheadOfRealTime(static_cast<std::uint64_t>(sent) * streamRate_ / OpusJitterBuffer::kSampleRateHz)) {
    aheadOfRealTime_.store(true, std::memory_order_release);
  }
  // Only a stream that has been playing: its start (a device late or prompt) is the late
  // start's concern, and a page queueing on purpose keeps all it sent.
  const bool playing = deviceStarted_.load(std::memory_order_acquire) && SecondsSinceOpen() >= kOpusBacklogAfterSeconds;
  return playing && !aheadOfRealTime_.load(std::memory_order_acquire) ? opusBacklogLimitMs_ : 0;
}

double PlaybackPath::SecondsSinceOpen() const { return std::chrono::duration<double>(clock_() - openedAt_).count(); }

bool PlaybackPath::SentAheadOfRealTime(std::uint64_t pushedFrames) const {
  // Real time since the open, with room for a page clock 1000 ppm fast, the jitter buffer
  // and 300 ms of bursts; a page queueing on purpose goes past that within its first second.
  const double allowed = SecondsSinceOpen() * streamRate_ * 1.001 + PrefillFrames() + 0.3 * streamRate_;
  return static_cast<double>(pushedFrames) > allowed;
}

double PlaybackPath::PrefillFrames() const {
  return static_cast<double>(prefillBytes_.load()) / (static_cast<double>(streamChannels_) * kStreamBytesPerSample);
}

bool PlaybackPath::LatePageAudio(std::uint64_t pushedFrames) const {
  if (!DeviceIsLate()) return false;
  // A page that sent no more than real time allows (half again, plus its jitter buffer and
  // a message of lead) is live; one that sent faster is queueing on purpose.
  const double elapsed = SecondsSinceOpen();
  const double allowed = elapsed * streamRate_ * 1.5 + PrefillFrames() + static_cast<double>(streamRate_) / 10.0;
  return static_cast<double>(pushedFrames) <= allowed;
}

void PlaybackPath::EnsureBuffers(std::uint32_t frames) {
  const std::size_t needed = static_cast<std::size_t>(frames) * streamChannels_;
  if (streamMix_.size() >= needed) return;
  // Only for a period longer than the 200 ms prepared at open: allocation on the render thread.
  streamMix_.resize(needed);
  deviceMix_.resize(static_cast<std::size_t>(frames) * renderFormat_.channels);
  const std::size_t inputFrames =
      renderFormat_.sampleRate == 0
          ? kResamplerSlackFrames
          : static_cast<std::size_t>(frames) * streamRate_ / renderFormat_.sampleRate + kResamplerSlackFrames;
  std::vector<float> grown(inputFrames * streamChannels_, 0.0f);
  std::copy_n(input_.begin() + inputReadIndex_ * streamChannels_, inputFramesPending_ * streamChannels_, grown.begin());
  input_ = std::move(grown);
  inputReadIndex_ = 0;
}

std::size_t PlaybackPath::Pull(float* destination, std::size_t frames) {
  const std::size_t channels = streamChannels_;
  if (channels == 0) return 0;
  const std::size_t inputCapacity = input_.size() / channels;
  std::size_t produced = 0;
  for (;;) {
    if (inputFramesPending_ == 0) {
      const std::size_t deviceRate = std::max<std::uint32_t>(1, renderFormat_.sampleRate);
      std::size_t want = (frames - produced) * streamRate_ / deviceRate + kResamplerSlackFrames;
      want = std::min(want, inputCapacity);
      std::size_t got = want;
      if (codec_.load(std::memory_order_relaxed) == Codec::Opus) {
        // Always delivers: NetEq conceals losses, and a late decoder thread leaves silence.
        opusDecoder_.Read(input_.data(), want);
      } else {
        got = ReadInput(want);
      }
      inputFramesPending_ = got;
      inputReadIndex_ = 0;
      if (got == 0) break;
    }
    std::size_t consumed = inputFramesPending_;
    std::size_t written = frames - produced;
    resampler_.Process(input_.data() + inputReadIndex_ * channels, consumed, destination + produced * channels,
                       written);
    inputReadIndex_ += consumed;
    inputFramesPending_ -= consumed;
    produced += written;
    if ((consumed == 0 && written == 0) || produced >= frames) break;
  }
  return produced;
}

std::size_t PlaybackPath::ReadInput(std::size_t want) {
  const std::size_t frameBytes = static_cast<std::size_t>(streamChannels_) * kStreamBytesPerSample;
  // One attempt per splice: a queue that moved on meanwhile gets a fresh decision later.
  const QueueLevelControl::Splice splice = pendingSplice_;
  pendingSplice_ = {};
  std::size_t got = 0;
  if (splice.removeFrames > 0) {
    got = ReadRemoving(splice.removeFrames);
  } else if (splice.stretchFrames > 0) {
    got = ReadStretching(splice.stretchFrames);
  }
  return got > 0 ? got : ring_.Read(input_.data(), want * frameBytes) / frameBytes;
}

// Takes up to `frames` frames out of the queue at a seam where the audio on both sides
// matches; the seam's crossfade and whatever follows the chosen lag go to input_.
std::size_t PlaybackPath::ReadRemoving(std::size_t frames) {
  const std::size_t channels = streamChannels_;
  const std::size_t frameBytes = channels * kStreamBytesPerSample;
  const std::size_t fade = FramesForUs(kSpliceFadeUs, streamRate_);
  const std::size_t search = FramesForUs(kRemoveSearchUs, streamRate_);
  const std::size_t scratchFrames = spliceScratch_.size() / channels;
  const std::size_t available = ring_.Available() / frameBytes;
  // Never below the target: the level may have dipped since the window that asked.
  const std::size_t keep = std::max(fade, queueControl_.TargetFrames());
  if (available <= keep + 1 || scratchFrames <= fade + 1) return 0;
  const std::size_t most = std::min({frames, available - keep, scratchFrames - fade});
  const std::size_t least = most > 2 * search ? most - search : std::max<std::size_t>(1, most / 2);
  const std::size_t read = ring_.Read(spliceScratch_.data(), (most + fade) * frameBytes) / frameBytes;
  if (read < most + fade) {
    // The ring was cleared under us (a close): give back what came, unspliced.
    std::copy_n(spliceScratch_.data(), std::min(read, input_.size() / channels) * channels, input_.data());
    return std::min(read, input_.size() / channels);
  }
  const std::size_t lag = audio_splice::BestLag(spliceScratch_.data(), channels, fade, least, most);
  audio_splice::Crossfade(spliceScratch_.data(), spliceScratch_.data() + lag * channels, channels, fade, input_.data());
  const std::size_t rest = std::min(most - lag, input_.size() / channels - fade);
  std::copy_n(spliceScratch_.data() + (lag + fade) * channels, rest * channels, input_.data() + fade * channels);
  splicedOut_.fetch_add(lag, std::memory_order_relaxed);
  return fade + rest;
}

// Repeats one pitch period of the queue's head: input_ gets the head up to the period,
// the seam back into the head's start, and the head again.
std::size_t PlaybackPath::ReadStretching(std::size_t frames) {
  const std::size_t channels = streamChannels_;
  const std::size_t frameBytes = channels * kStreamBytesPerSample;
  const std::size_t fade = FramesForUs(kSpliceFadeUs, streamRate_);
  const std::size_t minLag = FramesForUs(kStretchMinUs, streamRate_);
  const std::size_t available = ring_.Available() / frameBytes;
  if (available < minLag + fade) return 0;
  const std::size_t maxLag =
      std::min({FramesForUs(kStretchMaxUs, streamRate_), std::max(frames, minLag), available - fade});
  if ((2 * maxLag + fade) * channels > input_.size() || (maxLag + fade) * channels > spliceScratch_.size()) return 0;
  const std::size_t read = ring_.Read(spliceScratch_.data(), (maxLag + fade) * frameBytes) / frameBytes;
  if (read < maxLag + fade) {
    std::copy_n(spliceScratch_.data(), read * channels, input_.data());
    return read;
  }
  const float* x = spliceScratch_.data();
  const std::size_t lag = audio_splice::BestLag(x, channels, fade, minLag, maxLag);
  float* out = input_.data();
  std::copy_n(x, lag * channels, out);
  audio_splice::Crossfade(x + lag * channels, x, channels, fade, out + lag * channels);
  std::copy_n(x + fade * channels, maxLag * channels, out + (lag + fade) * channels);
  splicedIn_.fetch_add(lag, std::memory_order_relaxed);
  return lag + fade + maxLag;
}

std::size_t PlaybackPath::FillStreamMixOpus(std::uint32_t frames) {
  const std::size_t produced = Pull(streamMix_.data(), frames);
  // NetEq's speech state drives the events: no prefill or resync logic in this mode.
  const OpusJitterBuffer::SpeechEvents speech = opusDecoder_.TakeSpeechEvents();
  // A period the decoder thread had not caught up with was padded with silence: the page
  // hears a gap as from an empty ring, so it counts and is announced as an underrun too.
  // Not in the period speech starts in: the decoder learns the period's length from the
  // first read, so that one may be short by the resampler's slack.
  const std::uint64_t late = opusDecoder_.LateFrames();
  const bool padded = late != opusLateSeen_ && opusPlaying_;
  opusLateSeen_ = late;
  if (speech.resumed) {
    opusPlaying_ = true;
    events_.EmitPlaying();
  }
  if (padded) lateDecodeUnderruns_.fetch_add(1, std::memory_order_relaxed);
  if (speech.concealStarted || padded) events_.EmitUnderrun(underruns_.fetch_add(1) + 1, TickCountMs());
  return produced;
}

namespace {
std::int32_t FramesToMs(std::size_t frames, std::uint32_t rate) {
  return rate == 0 ? 0 : static_cast<std::int32_t>(frames * 1000 / rate);
}
}  // namespace

OpusJitterBuffer::Delays PlaybackPath::OpusDelays() {
  OpusJitterBuffer::Delays delays = opus_.ReadDelays();
  delays.currentMs += FramesToMs(opusDecoder_.DecodedAhead(), streamRate_);
  return delays;
}

OpusJitterBuffer::Stats PlaybackPath::OpusStats() {
  OpusJitterBuffer::Stats stats = opus_.ReadStats();
  stats.currentDelayMs += FramesToMs(opusDecoder_.DecodedAhead(), streamRate_);
  return stats;
}

std::size_t PlaybackPath::FillStreamMix(std::uint32_t frames) {
  if (codec_.load(std::memory_order_relaxed) == Codec::Opus) return FillStreamMixOpus(frames);
  std::size_t produced = 0;
  if (playing_) {
    produced = Pull(streamMix_.data(), frames);
    ObserveQueue(frames, produced < frames);
    if (produced < frames) {
      const std::uint64_t count = underruns_.fetch_add(1) + 1;
      ++consecutiveUnderruns_;
      events_.EmitUnderrun(count, TickCountMs());
      if (consecutiveUnderruns_ >= 3) {
        playing_ = false;
        events_.EmitBufferingResync();
      }
    } else {
      consecutiveUnderruns_ = 0;
    }
  } else {
    const std::uint64_t buffered =
        ring_.Available() + static_cast<std::uint64_t>(streamChannels_) * inputFramesPending_ * kStreamBytesPerSample;
    // A writer waiting for room means no whole chunk fits any more: a prefill close to
    // the ring's size that chunks cannot reach exactly starts here instead of never.
    if (buffered >= prefillBytes_.load() || ring_.WaitingWriteBytes() > 0) {
      queueControl_.Restart();
      playing_ = true;
      consecutiveUnderruns_ = 0;
      events_.EmitPlaying();
    }
    // The period that reaches the prefill level is still silent.
  }
  return produced;
}

void PlaybackPath::ObserveQueue(std::uint32_t deviceFrames, bool underrun) {
  const std::size_t frameBytes = static_cast<std::size_t>(streamChannels_) * kStreamBytesPerSample;
  const std::size_t level = ring_.Available() / frameBytes + inputFramesPending_;
  queuedFrames_.store(level, std::memory_order_relaxed);
  const std::size_t taken = renderFormat_.sampleRate == 0
                                ? deviceFrames
                                : static_cast<std::size_t>(deviceFrames) * streamRate_ / renderFormat_.sampleRate;
  // Back-pressure marks a bulk sender only if the page ever sent ahead of real time: a live
  // page that fills the queue by catching up after a long stall is still a live page.
  const bool bulk = ring_.WaitingWriteBytes() > 0 && aheadOfRealTime_.load(std::memory_order_acquire);
  const QueueLevelControl::Splice splice = queueControl_.Observe(level, taken, bulk, underrun);
  if (splice.removeFrames > 0 || splice.stretchFrames > 0) pendingSplice_ = splice;
}

void PlaybackPath::Render(std::uint8_t* buffer, std::uint32_t frames, std::size_t bytes) {
  if (!flags_.playbackRunning.load(std::memory_order_acquire)) {
    std::memset(buffer, 0, bytes);
    return;
  }
  if (!deviceStarted_.load(std::memory_order_relaxed)) deviceStarted_.store(true, std::memory_order_release);
  BeginSidetoneBlock(frames);
  EnsureBuffers(frames);

  const std::size_t produced = FillStreamMix(frames);
  const std::size_t streamSamples = static_cast<std::size_t>(frames) * streamChannels_;
  // Whatever the stream could not fill is silence.
  std::fill(streamMix_.begin() + produced * streamChannels_, streamMix_.begin() + streamSamples, 0.0f);

  if (flags_.playbackMuted.load(std::memory_order_relaxed)) {
    std::fill_n(streamMix_.begin(), streamSamples, 0.0f);
  }
  // Levels are what the listener hears: after muting, in stream channels.
  meter_.Add(streamMix_.data(), frames, streamChannels_);

  MapChannels(streamMix_.data(), streamChannels_, deviceMix_.data(), renderFormat_.channels, frames);
  MixSidetone(frames);
  ApplyCloseFade(frames);

  const std::size_t deviceSamples = static_cast<std::size_t>(frames) * renderFormat_.channels;
  const std::size_t converted = std::min(bytes, deviceSamples * BytesPerSample(deviceLayout_));
  ToDevice(deviceLayout_, deviceMix_.data(), buffer,
           converted / std::max<std::size_t>(1, BytesPerSample(deviceLayout_)));
  if (converted < bytes) std::memset(buffer + converted, 0, bytes - converted);
}

void PlaybackPath::BeginSidetoneBlock(std::uint32_t frames) {
  // Maps key times to device frames with the same clock the keying thread uses.
  sidetone_.BeginBlock(SidetoneGenerator::MonotonicNowNs(), frames, renderFormat_.sampleRate);
}

void PlaybackPath::MixSidetone(std::uint32_t frames) {
  MixSidetoneBlock(sidetone_, deviceMix_.data(), frames, renderFormat_.channels);
}

void PlaybackPath::ApplyCloseFade(std::uint32_t frames) {
  if (!fadeActive_) {
    if (!flags_.closeFadeRequested.load()) return;
    fadeActive_ = true;
    tailFrames_ = frames + deviceBufferFrames_;
    fadeLength_ = std::max<std::uint32_t>(1, renderFormat_.sampleRate / 200);
    fadeRemaining_ = fadeLength_;
  }
  const std::size_t channels = renderFormat_.channels;
  for (std::uint32_t i = 0; i < frames; ++i) {
    float gain = 0.0f;
    if (fadeRemaining_ > 0) {
      gain = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * fadeRemaining_ / fadeLength_));
      --fadeRemaining_;
    } else if (tailFrames_ > 0) {
      --tailFrames_;
    }
    float* frame = deviceMix_.data() + i * channels;
    for (std::size_t c = 0; c < channels; ++c) frame[c] *= gain;
  }
  if (fadeRemaining_ == 0 && tailFrames_ == 0 && flags_.closeFadeDone.exchange(1) == 0) {
    WakeAddressWaiters(flags_.closeFadeDone);  // a futex wake: no lock, never blocks
  }
}
