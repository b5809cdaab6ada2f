/*
 * Plays the device's part for one stream: each period it drains a ring of frames the client wrote,
 * or fills a ring of packets for the client to read. Client calls and the clock's calls come from
 * different threads and meet under mutex_; running_ and invalidated_ are atomics beside it. After
 * MarkStarted sets the time grid, RunDue moves a period, notes the signal, sets the event and then
 * lets the clock wait for the client's answer. Every successful GetBuffer must be closed by a
 * successful release before the next one.
 */
#include "platform/sim/SimStream.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/sim/SimSampleCodec.h"

namespace platform::sim {

using namespace coreaudio;

namespace {
// Render history kept per endpoint, in seconds.
constexpr std::size_t kPlayedSeconds = 4;
}  // namespace

SimStream::SimStream(SimStreamParams params, std::shared_ptr<SimEndpointState> endpoint,
                     std::shared_ptr<SimFaults> faults)
    : params_(std::move(params)),
      endpoint_(std::move(endpoint)),
      faults_(std::move(faults)),
      blockAlign_(params_.format.blockAlign) {
  const std::size_t periodBytes = static_cast<std::size_t>(params_.periodFrames) * blockAlign_;
  periodFloats_.assign(static_cast<std::size_t>(params_.periodFrames) * params_.format.channels, 0.0f);
  if (params_.direction == Direction::Render) {
    ring_.assign(static_cast<std::size_t>(params_.bufferFrames) * blockAlign_, 0);
    staging_.assign(ring_.size(), 0);
    periodBytes_.assign(periodBytes, 0);
    endpoint_->ResetPlayed(params_.format, kPlayedSeconds * params_.format.samplesPerSec);
  } else {
    // Rounds the buffer up to whole periods, keeps at least two and adds a spare slot: 1056 frames
    // with a period of 480 need 3 packets, so 4 slots. The inner max avoids dividing by a zero
    // period.
    const std::size_t perBuffer =
        (params_.bufferFrames + params_.periodFrames - 1) / std::max(1u, params_.periodFrames);
    packetSlots_ = std::max<std::size_t>(2, perBuffer) + 1;
    packets_.assign(packetSlots_ * periodBytes, 0);
    packetFlags_.assign(packetSlots_, 0);
    if (params_.signal.kind == SimSignal::Kind::Loopback) {
      tap_ =
          std::make_unique<SimLoopbackTap>(params_.format.samplesPerSec, params_.format.channels, params_.periodFrames);
    }
  }
}

// The loopback source was given a raw pointer to tap_, so the tap must be removed there before the
// members are destroyed.
SimStream::~SimStream() { MarkStopped(); }

// Callers ask before they touch any stream state, so a forced failure leaves the buffers and an
// open GetBuffer as they were and the call can be repeated.
Status SimStream::CheckFault(SimOp op) const { return faults_->Check(params_.endpointId, op); }

void SimStream::SetEvent(std::shared_ptr<SimEvent> event) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_ = std::move(event);
}

bool SimStream::HasEvent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return event_ != nullptr;
}

// Render reports frames not yet played. Capture reports whole packets, including one the client
// holds but has not released: two packets of 480 give 960.
Status SimStream::GetPadding(std::uint32_t* frames) {
  if (IsInvalidated()) return kAudClntDeviceInvalidated;
  if (Status forced = CheckFault(SimOp::GetCurrentPadding); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  *frames = params_.direction == Direction::Render ? padding_
                                                   : static_cast<std::uint32_t>(packetCount_ * params_.periodFrames);
  return kOk;
}

// Hands out staging_ rather than the ring, so the client gets one contiguous region even where the
// ring wraps, and the device never plays half-written frames. A request for 0 frames also counts
// as outstanding and has to be released.
Status SimStream::RenderGetBuffer(std::uint32_t frames, std::uint8_t** data) {
  if (data == nullptr) return kPointer;
  *data = nullptr;
  if (IsInvalidated()) return kAudClntDeviceInvalidated;
  if (Status forced = CheckFault(SimOp::GetBuffer); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  if (outstanding_ >= 0) return kAudClntOutOfOrder;
  if (frames > params_.bufferFrames) return kAudClntBufferTooLarge;
  if (frames > params_.bufferFrames - padding_) {
    // Shared mode has no room. In exclusive mode the client always writes the buffer the
    // device is not playing: a client that runs twice in one period (a late work item
    // whose event fired again meanwhile) replaces the audio it queued before.
    if (params_.mode != coreaudio::ShareMode::Exclusive) return kAudClntBufferTooLarge;
    // With padding_ at zero the release writes from ringHead_, over the dropped frames. They are
    // counted here, even if the client then releases nothing.
    overwrittenFrames_ += padding_;
    padding_ = 0;
  }
  outstanding_ = frames;
  *data = staging_.data();
  return kOk;
}

Status SimStream::RenderReleaseBuffer(std::uint32_t frames, std::uint32_t flags) {
  if (IsInvalidated()) return kAudClntDeviceInvalidated;
  if (Status forced = CheckFault(SimOp::ReleaseBuffer); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  if (outstanding_ < 0) return kAudClntOutOfOrder;
  // A client may release fewer frames than it asked for, but not more. A refused size leaves the
  // region outstanding, so the release can be tried again.
  if (frames > static_cast<std::uint64_t>(outstanding_)) return kAudClntInvalidSize;
  outstanding_ = -1;
  // Copy the written frames behind the unplayed ones, wrapping around the ring.
  const std::size_t capacity = params_.bufferFrames;
  for (std::uint32_t f = 0; f < frames; ++f) {
    // With a capacity of 960, ringHead_ at 720 and 240 frames unplayed, the first new frame lands
    // at index 0.
    std::uint8_t* dst = ring_.data() + ((ringHead_ + padding_ + f) % capacity) * blockAlign_;
    if (flags & kBufferFlagSilent) {
      std::memset(dst, 0, blockAlign_);
    } else {
      std::memcpy(dst, staging_.data() + static_cast<std::size_t>(f) * blockAlign_, blockAlign_);
    }
  }
  padding_ += frames;
  // Must run before releases_ moves: the equality then holds only for the first release after an
  // event, so a second write in the same period is not counted again. A release of 0 frames is an
  // answer too.
  if (releases_ == releasesAtSignal_ && AnswerIsLateLocked()) ++lateClientPeriods_;
  ++releases_;
  clientCv_.notify_all();
  return kOk;
}

Status SimStream::CaptureNextPacketSize(std::uint32_t* frames) {
  if (frames == nullptr) return kPointer;
  if (IsInvalidated()) return kAudClntDeviceInvalidated;
  if (Status forced = CheckFault(SimOp::GetNextPacketSize); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  *frames = packetCount_ > 0 ? params_.periodFrames : 0;
  return kOk;
}

// The client reads straight from the packet ring without a copy. While packetOut_ is set,
// CapturePeriodLocked neither moves the head nor reuses this slot, so the pointer stays valid
// until the release.
Status SimStream::CaptureGetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags) {
  if (data == nullptr || frames == nullptr || flags == nullptr) return kPointer;
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (IsInvalidated()) return kAudClntDeviceInvalidated;
  if (Status forced = CheckFault(SimOp::GetBuffer); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  if (packetOut_) return kAudClntOutOfOrder;
  if (packetCount_ == 0) return kAudClntBufferEmpty;
  const std::size_t periodBytes = static_cast<std::size_t>(params_.periodFrames) * blockAlign_;
  *data = packets_.data() + packetHead_ * periodBytes;
  *frames = params_.periodFrames;
  *flags = packetFlags_[packetHead_];
  packetOut_ = true;
  return kOk;
}

Status SimStream::CaptureReleaseBuffer(std::uint32_t frames) {
  if (IsInvalidated()) return kAudClntDeviceInvalidated;
  if (Status forced = CheckFault(SimOp::ReleaseBuffer); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!packetOut_) return kAudClntOutOfOrder;
  // A packet is consumed whole or not at all. Releasing 0 frames leaves it at the head, and the
  // next CaptureGetBuffer returns it again with the same flags.
  if (frames != 0 && frames != params_.periodFrames) return kAudClntInvalidSize;
  packetOut_ = false;
  if (frames != 0) {
    packetHead_ = (packetHead_ + 1) % packetSlots_;
    --packetCount_;
  }
  return kOk;
}

// Starts a new time grid at nowNs, with the first group due one interval later. Clearing
// signalled_ keeps an event from before a stop from being judged late. running_ is set last, so a
// clock that sees it also finds the grid and the tap in place. Queued audio and the underrun,
// event and late totals carry over a restart.
void SimStream::MarkStarted(std::int64_t nowNs, std::shared_ptr<SimEndpointState> loopbackSource) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    startNs_ = nowNs;
    dataPeriods_ = 0;
    groups_ = 0;
    signalled_ = false;
    loopbackSource_ = std::move(loopbackSource);
  }
  if (loopbackSource_ && tap_) loopbackSource_->AddTap(tap_.get());
  running_.store(true, std::memory_order_release);
}

// May be called repeatedly: the exchange and the move out of loopbackSource_ let each clean-up
// step happen once per start. mutex_ is taken between clearing running_ and notifying, so a clock
// that just read running_ as true is already waiting when the wake-up comes.
void SimStream::MarkStopped() {
  const bool wasRunning = running_.exchange(false, std::memory_order_acq_rel);
  if (wasRunning && params_.direction == Direction::Render) endpoint_->StopFeedingTaps();
  std::shared_ptr<SimEndpointState> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    source = std::move(loopbackSource_);
  }
  clientCv_.notify_all();
  if (source && tap_) source->RemoveTap(tap_.get());
}

// A group is one period, or `eventBurst` periods for a bursting device, stretched by
// `eventIntervalScale` for a device slower than it says.
double SimStream::GroupIntervalNs() const {
  // 480 frames at 48000 Hz make 10 ms; a burst of 2 and a scale of 1.5 stretch the group to 30 ms.
  // A zero burst or a scale not above zero counts as 1.
  const double periodNs = static_cast<double>(params_.periodFrames) * 1e9 / params_.format.samplesPerSec;
  const double burst = params_.timing.eventBurst == 0 ? 1.0 : params_.timing.eventBurst;
  const double scale = params_.timing.eventIntervalScale > 0 ? params_.timing.eventIntervalScale : 1.0;
  return periodNs * burst * scale;
}

// Works from the group's index instead of adding up rounded periods: for 128 frames at 44100 Hz,
// group 100 falls at 290249433 ns, where 100 truncated periods would be 33 ns short.
std::int64_t SimStream::GroupTimeLocked(std::uint64_t index) const {
  const std::uint32_t burst = params_.timing.eventBurst == 0 ? 1 : params_.timing.eventBurst;
  if (burst == 1 && params_.timing.eventIntervalScale == 1.0) {
    // Exact integer arithmetic for the normal case, so long runs do not drift.
    const __int128 ns = static_cast<__int128>(index) * params_.periodFrames * 1000000000 / params_.format.samplesPerSec;
    return startNs_ + static_cast<std::int64_t>(ns);
  }
  return startNs_ + static_cast<std::int64_t>(std::llround(static_cast<double>(index) * GroupIntervalNs()));
}

bool SimStream::NextGroupLocked(std::int64_t* when) const {
  // Without a period length every group would fall due at startNs_ and RunDue would never leave
  // its loop; without a rate the time would divide by zero.
  if (params_.periodFrames == 0 || params_.format.samplesPerSec == 0) return false;
  *when = GroupTimeLocked(groups_ + 1);
  return true;
}

std::int64_t SimStream::NextDueNs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_.load(std::memory_order_relaxed)) return INT64_MAX;
  std::int64_t when = INT64_MAX;
  return NextGroupLocked(&when) ? when : INT64_MAX;
}

// Below eight intervals of delay nothing is skipped and RunDue catches up group by group. With a
// 10 ms interval and the next group 95 ms late, behind is 9.5 and skip is 8, so groups 15 ms and 5
// ms late remain. Skipped groups move no audio and enter no counter.
void SimStream::Resync(std::int64_t nowNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (params_.periodFrames == 0 || params_.format.samplesPerSec == 0) return;
  const double interval = GroupIntervalNs();
  const double behind = (nowNs - GroupTimeLocked(groups_ + 1)) / interval;
  if (behind < 8.0) return;
  // Move the start forward by whole groups so that only the last two are still due.
  const auto skip = static_cast<std::uint64_t>(behind) - 1;
  startNs_ += static_cast<std::int64_t>(static_cast<double>(skip) * interval);
}

// Time spent in the world's queue is not charged to the client: with a 10 ms interval, a signal at
// 0, delivery at 6 ms and an answer at 14 ms, the client took 8 ms and is on time.
bool SimStream::AnswerIsLateLocked() const {
  if (!signalled_) return false;
  const auto interval = std::chrono::nanoseconds(std::llround(GroupIntervalNs()));
  auto from = signalledAt_;
  if (event_ && event_->ServedByQueue()) {
    const std::chrono::steady_clock::time_point delivered{std::chrono::nanoseconds(event_->DeliveredNs())};
    if (delivered < signalledAt_) return false;  // the world's queue has not started the client yet
    from = delivered;
  }
  return std::chrono::steady_clock::now() - from > interval;
}

void SimStream::NoteSignalLocked(std::uint32_t burst) {
  // A bursting device sets its events back to back on purpose: no waiting there.
  if (params_.direction != Direction::Render || burst != 1) return;
  // Compare before releasesAtSignal_ is overwritten below. A client that filled the buffer ahead
  // of its first event already counts as answering.
  clientAnswers_ = releases_ != releasesAtSignal_;
  // Covers an event that got no release at all; one that was answered late was counted in
  // RenderReleaseBuffer, so no event counts twice.
  if (signalled_ && !clientAnswers_ && AnswerIsLateLocked()) ++lateClientPeriods_;
  signalled_ = true;
  releasesAtSignal_ = releases_;
  // Taken before RunDue sets the event, so a delivery time earlier than this is read as belonging
  // to an earlier event.
  signalledAt_ = std::chrono::steady_clock::now();
}

void SimStream::AwaitClientAfterSignal() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!clientAnswers_) return;
  const auto interval = std::chrono::nanoseconds(std::llround(GroupIntervalNs()));
  // How long the world's own work queue may take to start the client's item.
  const auto latestStart = signalledAt_ + kMaxQueueDelayGroups * interval;
  for (;;) {
    // Checked again after every wake-up, since a wait can also end by timeout or spuriously.
    // Waiting gives up mutex_, which is what lets the client's release get in.
    if (releases_ != releasesAtSignal_ || !running_.load(std::memory_order_relaxed) || IsInvalidated()) return;
    const auto now = Clock::now();
    Clock::time_point deadline = signalledAt_ + interval;
    if (event_ && event_->ServedByQueue()) {
      const Clock::time_point delivered{std::chrono::nanoseconds(event_->DeliveredNs())};
      if (delivered < signalledAt_) {
        // The queue has not started the item yet; it does not tell this stream when it
        // does, so look again in a quarter period.
        if (now >= latestStart) return;
        // With a 10 ms interval this looks every 2.5 ms until 80 ms after the signal. A delivery
        // seen at 30 ms moves the deadline to 40 ms.
        clientCv_.wait_until(lock, std::min(latestStart, now + interval / 4));
        continue;
      }
      deadline = delivered + interval;
    }
    if (now >= deadline) return;
    clientCv_.wait_until(lock, deadline);
  }
}

void SimStream::AwaitLoopbackSource(std::chrono::steady_clock::time_point due) {
  if (!tap_ || !running_.load(std::memory_order_acquire)) return;
  // The speakers' clock waits up to kMaxQueueDelayGroups periods for the queue and one
  // more for the client; one period on top covers its own wake-up.
  tap_->AwaitFeed(params_.periodFrames, due, kMaxQueueDelayGroups + 2,
                  std::chrono::nanoseconds(std::llround(GroupIntervalNs())));
}

// Leaves out NoteSignalLocked, so the extra event neither restarts the client's answer time nor
// counts as a period. The event is set outside the lock because the client it wakes may call back
// into this stream.
void SimStream::SignalExtra() {
  std::shared_ptr<SimEvent> event;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    event = event_;
    if (event) ++eventsSignalled_;
  }
  if (event) event->Set();
}

void SimStream::DataPeriodLocked() {
  if (params_.direction == Direction::Render) {
    RenderPeriodLocked();
  } else {
    CapturePeriodLocked();
  }
}

// Takes what is queued, up to one period: with 200 frames left and a period of 480, it plays 200,
// adds 280 of silence and counts 280 as underrun. An invalidated stream moves nothing, though
// RunDue still counts the period and sets the event.
void SimStream::RenderPeriodLocked() {
  if (IsInvalidated()) return;
  const std::uint32_t period = params_.periodFrames;
  const std::uint32_t frames = std::min(padding_, period);
  const std::size_t capacity = params_.bufferFrames;
  for (std::uint32_t f = 0; f < frames; ++f) {
    std::memcpy(periodBytes_.data() + static_cast<std::size_t>(f) * blockAlign_,
                ring_.data() + ((ringHead_ + f) % capacity) * blockAlign_, blockAlign_);
  }
  // A starved device plays silence for the rest of the period.
  std::memset(periodBytes_.data() + static_cast<std::size_t>(frames) * blockAlign_, 0,
              static_cast<std::size_t>(period - frames) * blockAlign_);
  underrunFrames_ += period - frames;
  ringHead_ = (ringHead_ + frames) % capacity;
  padding_ -= frames;
  endpoint_->RecordPlayed(periodBytes_.data(), period);
  // Decoding to float is only needed for loopback listeners, so it is skipped without them. They
  // get the underrun silence as well.
  if (endpoint_->HasTaps()) {
    DecodeFrames(periodBytes_.data(), period, params_.format, periodFloats_.data());
    endpoint_->FeedTaps(periodFloats_.data(), period, params_.format.channels, params_.format.samplesPerSec);
  }
}

void SimStream::FillSignalLocked(std::uint8_t* out) {
  const std::uint32_t frames = params_.periodFrames;
  const std::uint16_t channels = params_.format.channels;
  switch (params_.signal.kind) {
    case SimSignal::Kind::Silence:
      std::fill(periodFloats_.begin(), periodFloats_.end(), 0.0f);
      break;
    case SimSignal::Kind::Sine: {
      const double step = 2.0 * std::numbers::pi * params_.signal.frequencyHz / params_.format.samplesPerSec;
      for (std::uint32_t f = 0; f < frames; ++f) {
        const auto value = static_cast<float>(params_.signal.amplitude * std::sin(phase_));
        for (std::uint16_t c = 0; c < channels; ++c) periodFloats_[static_cast<std::size_t>(f) * channels + c] = value;
        phase_ += step;
        // phase_ lives on between periods, so the sine joins up from packet to packet, and
        // wrapping it keeps its precision in long runs. One subtraction is enough while the
        // frequency is below the sample rate.
        if (phase_ >= 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
      }
      break;
    }
    case SimSignal::Kind::Loopback:
      if (tap_) {
        tap_->Pull(periodFloats_.data(), frames);
      } else {
        std::fill(periodFloats_.begin(), periodFloats_.end(), 0.0f);
      }
      break;
  }
  EncodeFrames(periodFloats_.data(), frames, params_.format, out);
}

void SimStream::CapturePeriodLocked() {
  if (IsInvalidated()) return;
  const std::size_t periodBytes = static_cast<std::size_t>(params_.periodFrames) * blockAlign_;
  if (packetCount_ == packetSlots_) {
    // A lost period returns before FillSignalLocked, so neither phase_ nor the tap advances for
    // it, and the flag waits for the next packet stored.
    if (packetOut_) {
      // The client holds the oldest packet: this period is lost.
      pendingDiscontinuity_ = true;
      return;
    }
    // Drops the oldest packet to free its slot: with 4 full slots and the head at 1, the head
    // moves to 2, the count to 3, and the new packet goes to slot (2 + 3) % 4 = 1.
    packetHead_ = (packetHead_ + 1) % packetSlots_;
    --packetCount_;
    pendingDiscontinuity_ = true;
  }
  const std::size_t slot = (packetHead_ + packetCount_) % packetSlots_;
  FillSignalLocked(packets_.data() + slot * periodBytes);
  packetFlags_[slot] = pendingDiscontinuity_ ? kCaptureFlagDataDiscontinuity : 0;
  pendingDiscontinuity_ = false;
  ++packetCount_;
}

// One lock covers the whole copy, so the counters belong to the same moment. periodsElapsed
// restarts with each MarkStarted, while the other counters run for the stream's lifetime.
SimStreamInfo SimStream::Info() const {
  std::lock_guard<std::mutex> lock(mutex_);
  SimStreamInfo info;
  info.mode = params_.mode;
  info.lowLatency = params_.lowLatency;
  info.format = params_.format;
  info.bufferFrames = params_.bufferFrames;
  info.periodFrames = params_.periodFrames;
  info.bufferDuration = params_.bufferDuration;
  info.periodicity = params_.periodicity;
  info.raw = params_.raw;
  info.running = running_.load(std::memory_order_relaxed);
  info.invalidated = IsInvalidated();
  info.periodsElapsed = dataPeriods_;
  info.eventsSignalled = eventsSignalled_;
  info.underrunFrames = underrunFrames_;
  info.lateClientPeriods = lateClientPeriods_;
  info.overwrittenFrames = overwrittenFrames_;
  return info;
}

}  // namespace platform::sim
