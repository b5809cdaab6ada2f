/*
 * Plays the part of a Windows audio client for one virtual endpoint. A caller may ask about
 * formats and periods first, then initialises once, which checks the request against the
 * endpoint's config and attaches a SimStream to the world. After that come the event (for
 * event-driven streams), a render or capture service, and Start and Stop, which act on that one
 * stream. Many calls first ask the world's fault plan whether they must fail, so a forced error is
 * returned before any state changes. The mutex guards the stream and the flags around it.
 */
#include "platform/sim/SimAudioClient.h"

#include <algorithm>
#include <cmath>

#include "platform/sim/SimCaptureService.h"
#include "platform/sim/SimRenderService.h"
#include "platform/sim/SimSampleCodec.h"
#include "platform/sim/SimStream.h"
#include "platform/sim/SimWorld.h"

namespace platform::sim {

using namespace coreaudio;

namespace {

// The derived fields must agree with the basic ones. For 48000 Hz, 2 channels and 32 bits,
// blockAlign must be 8 and avgBytesPerSec 384000.
bool WellFormed(const WaveFormat& f) {
  return f.channels > 0 && f.samplesPerSec > 0 && f.bitsPerSample % 8 == 0 &&
         f.blockAlign == f.channels * f.bitsPerSample / 8 && f.avgBytesPerSec == f.samplesPerSec * f.blockAlign &&
         IsCodecSupported(f);
}

// Converts a duration in 100 ns units to the nearest whole frame: 100000 at 48000 Hz gives 480,
// and 30000 at 44100 Hz gives 132 (from 132.3).
std::uint32_t FramesOf(std::int64_t duration100ns, std::uint32_t rate) {
  return static_cast<std::uint32_t>(std::llround(static_cast<double>(duration100ns) * rate / 1e7));
}

}  // namespace

bool AcceptsExclusiveFormat(const SimEndpointConfig& config, const WaveFormat& f) {
  if (!WellFormed(f)) return false;
  bool extensible = false;
  // A plain format has no separate valid-bit count, so its whole container counts as valid. The
  // extensible case below may lower this.
  SimSampleLayout layout{f.bitsPerSample, f.bitsPerSample, false};
  switch (f.formatTag) {
    case kFormatTagPcm:
      break;
    case kFormatTagIeeeFloat:
      layout.isFloat = true;
      break;
    case kFormatTagExtensible:
      if (f.extraSize < kExtensibleSize) return false;
      if (f.subFormat != SubFormat::Pcm && f.subFormat != SubFormat::IeeeFloat) return false;
      extensible = true;
      layout.isFloat = f.subFormat == SubFormat::IeeeFloat;
      // Zero valid bits means the whole container is valid, as in a plain format.
      layout.validBits = f.validBitsPerSample == 0 ? f.bitsPerSample : f.validBitsPerSample;
      break;
    default:
      return false;
  }
  // One rule must match in full: tag style, rate, channels and layout. A rate from one rule cannot
  // be combined with a layout from another.
  for (const auto& rule : config.exclusiveFormats) {
    if (extensible ? !rule.acceptExtensible : !rule.acceptPlain) continue;
    if (std::find(rule.rates.begin(), rule.rates.end(), f.samplesPerSec) == rule.rates.end()) continue;
    if (std::find(rule.channels.begin(), rule.channels.end(), f.channels) == rule.channels.end()) continue;
    for (const auto& l : rule.layouts) {
      if (l.containerBits == layout.containerBits && l.validBits == layout.validBits && l.isFloat == layout.isFloat) {
        return true;
      }
    }
  }
  return false;
}

// The parameters are moved from, so the id is read through the members. This relies on world_ and
// endpoint_ being declared before endpointId_.
SimAudioClient::SimAudioClient(std::shared_ptr<SimWorld> world, std::shared_ptr<SimEndpointState> endpoint)
    : world_(std::move(world)), endpoint_(std::move(endpoint)), endpointId_(world_->ConfigOf(*endpoint_).id) {}

SimAudioClient::~SimAudioClient() {
  // Services share ownership of the stream and can outlive the client, so it is stopped here
  // rather than left to its own destructor.
  if (stream_) world_->StopStream(*stream_);
}

// Returns a fresh copy on each call. Methods that need several settings take one copy and use it
// throughout, so their checks agree with each other.
SimEndpointConfig SimAudioClient::Config() const { return world_->ConfigOf(*endpoint_); }

Status SimAudioClient::Fault(SimOp op) const { return world_->Faults()->Check(endpointId_, op); }

Status SimAudioClient::IsFormatSupported(ShareMode mode, const WaveFormat& format) {
  const SimEndpointConfig config = Config();
  if (world_->StateOf(*endpoint_) != kDeviceStateActive) return kAudClntDeviceInvalidated;
  if (mode == ShareMode::Shared) return format == config.mixFormat ? kOk : kAudClntUnsupportedFormat;
  // Recorded before the checks below, so refused questions are recorded too. Questions to an
  // inactive endpoint have already returned and are not.
  endpoint_->RecordExclusiveQuery(format);
  // With exclusive control switched off for the endpoint, every exclusive question fails.
  if (!config.exclusiveAllowed) return kAudClntExclusiveModeNotAllowed;
  return AcceptsExclusiveFormat(config, format) ? kOk : kAudClntUnsupportedFormat;
}

Status SimAudioClient::GetMixFormat(WaveFormat* format) {
  // The null check comes before the fault plan, so a call with a bad pointer is not put to it.
  if (format == nullptr) return kPointer;
  if (Status forced = Fault(SimOp::GetMixFormat); Failed(forced)) return forced;
  *format = Config().mixFormat;
  return kOk;
}

Status SimAudioClient::GetDevicePeriod(std::int64_t* defaultPeriod, std::int64_t* minimumPeriod) {
  if (Status forced = Fault(SimOp::GetDevicePeriod); Failed(forced)) return forced;
  const SimEndpointConfig config = Config();
  // Either pointer may be null when the caller wants just one of the periods.
  if (defaultPeriod) *defaultPeriod = config.defaultPeriod;
  if (minimumPeriod) *minimumPeriod = config.minimumPeriod;
  return kOk;
}

// The common last step of both initialise calls. The caller must hold mutex_ and have validated
// the format and sizes.
Status SimAudioClient::CreateStream(ShareMode mode, bool lowLatency, std::uint32_t streamFlags,
                                    const WaveFormat& format, std::uint32_t bufferFrames, std::uint32_t periodFrames,
                                    std::int64_t bufferDuration, std::int64_t periodicity,
                                    const SimEndpointConfig& config) {
  SimStreamParams params;
  params.endpointId = config.id;
  params.direction = config.direction;
  params.mode = mode;
  params.lowLatency = lowLatency;
  params.format = format;
  params.bufferFrames = bufferFrames;
  params.periodFrames = periodFrames;
  params.bufferDuration = bufferDuration;
  params.periodicity = periodicity;
  // One period in 100 ns units plus the device's own delay: 480 frames at 48000 Hz add 100000,
  // which is 10 ms.
  params.latency = std::llround(periodFrames * 1e7 / format.samplesPerSec) + config.deviceLatency;
  params.raw = raw_;
  params.signal = config.signal;
  params.timing = config.eventTiming;
  auto stream = std::make_shared<SimStream>(std::move(params), endpoint_, world_->Faults());
  // The members are set after attaching succeeds. If it fails, the client still counts as
  // uninitialised and may be initialised again.
  if (Status status = world_->AttachStream(*endpoint_, stream, config.inUse); Failed(status)) return status;
  stream_ = std::move(stream);
  streamFlags_ = streamFlags;
  return kOk;
}

Status SimAudioClient::Initialize(ShareMode mode, std::uint32_t streamFlags, std::int64_t bufferDuration,
                                  std::int64_t periodicity, const WaveFormat& format) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A client gets one stream in its life, and one spent by an alignment failure cannot be tried
  // again.
  if (stream_ || unusable_) return kAudClntAlreadyInitialized;
  if (Status forced = Fault(SimOp::Initialize); Failed(forced)) return forced;
  if (world_->StateOf(*endpoint_) != kDeviceStateActive) return kAudClntDeviceInvalidated;
  const SimEndpointConfig config = Config();
  if (!WellFormed(format)) return kAudClntUnsupportedFormat;
  const std::uint32_t rate = format.samplesPerSec;
  if (mode == ShareMode::Exclusive) {
    if (!config.exclusiveAllowed) return kAudClntExclusiveModeNotAllowed;
    if (config.inUse) return kAudClntDeviceInUse;
    if (!AcceptsExclusiveFormat(config, format)) return kAudClntUnsupportedFormat;
    // An event-driven exclusive stream has a buffer of exactly one period, so both durations must
    // be equal.
    if ((streamFlags & kStreamFlagEventCallback) && periodicity != bufferDuration) return kInvalidArg;
    if (bufferDuration < config.minimumPeriod) return kAudClntInvalidDevicePeriod;
    const std::uint32_t frames = FramesOf(bufferDuration, rate);
    if (config.alignmentFrames > 0 && frames % config.alignmentFrames != 0) {
      // Rounds up to the next multiple for GetBufferSize to report. With an alignment of 128, 441
      // frames become (3 + 1) * 128 = 512. The caller reads that size and starts over with a new
      // client.
      alignedFrames_ = (frames / config.alignmentFrames + 1) * config.alignmentFrames;
      unusable_ = true;
      return kAudClntBufferSizeNotAligned;
    }
    // In exclusive mode the buffer and the period are the same length.
    return CreateStream(mode, false, streamFlags, format, frames, frames, bufferDuration, periodicity, config);
  }
  if (!(format == config.mixFormat)) return kAudClntUnsupportedFormat;
  if (periodicity != 0) return kInvalidArg;
  // The engine's period applies whatever the caller asks for, and the buffer is never shorter than
  // it. With a period of 480 frames at 48000 Hz, a duration of 0 gives 480 frames and 200000 gives
  // 960.
  const std::uint32_t period = std::max(1u, FramesOf(config.defaultPeriod, rate));
  const std::uint32_t frames = std::max(FramesOf(bufferDuration, rate), period);
  return CreateStream(mode, false, streamFlags, format, frames, period, bufferDuration, periodicity, config);
}

Status SimAudioClient::InitializeSharedAudioStream(std::uint32_t streamFlags, std::uint32_t periodFrames,
                                                   const WaveFormat& format) {
  std::lock_guard<std::mutex> lock(mutex_);
  const SimEndpointConfig config = Config();
  // Checked before anything else, so an endpoint without low-latency support answers as if this
  // interface did not exist.
  if (!config.lowLatency) return kNoInterface;
  if (stream_ || unusable_) return kAudClntAlreadyInitialized;
  // Uses the same fault operation as Initialize, so one forced failure covers both ways to open a
  // stream.
  if (Status forced = Fault(SimOp::Initialize); Failed(forced)) return forced;
  if (world_->StateOf(*endpoint_) != kDeviceStateActive) return kAudClntDeviceInvalidated;
  if (!WellFormed(format) || !(format == config.mixFormat)) return kAudClntUnsupportedFormat;
  const SimEnginePeriods& p = *config.lowLatency;
  // The period must lie within the limits and be a multiple of the fundamental period. With limits
  // 144 to 480 and a fundamental of 48, 192 passes and 200 fails.
  if (periodFrames < p.minimumPeriod || periodFrames > p.maximumPeriod ||
      (p.fundamentalPeriod > 0 && periodFrames % p.fundamentalPeriod != 0)) {
    return kInvalidArg;
  }
  // The duration is derived from the frames, the reverse of Initialize: 192 frames at 48000 Hz
  // become 40000, or 4 ms.
  const auto duration = static_cast<std::int64_t>(std::llround(periodFrames * 1e7 / format.samplesPerSec));
  return CreateStream(ShareMode::Shared, true, streamFlags, format, periodFrames, periodFrames, duration, 0, config);
}

Status SimAudioClient::GetBufferSize(std::uint32_t* frames) {
  if (frames == nullptr) return kPointer;
  if (Status forced = Fault(SimOp::GetBufferSize); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_) {
    *frames = stream_->Params().bufferFrames;
    return kOk;
  }
  // After an alignment failure there is no stream, yet the call succeeds and reports the size to
  // use with the next client.
  if (unusable_) {
    *frames = alignedFrames_;
    return kOk;
  }
  return kAudClntNotInitialized;
}

Status SimAudioClient::GetCurrentPadding(std::uint32_t* frames) {
  if (frames == nullptr) return kPointer;
  std::shared_ptr<SimStream> stream;
  {
    // The lock covers just the copy of the pointer. The copy keeps the stream alive while the
    // padding is read outside the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    stream = stream_;
  }
  if (!stream) return kAudClntNotInitialized;
  return stream->GetPadding(frames);
}

Status SimAudioClient::GetStreamLatency(std::int64_t* latency) {
  if (latency == nullptr) return kPointer;
  if (Status forced = Fault(SimOp::GetStreamLatency); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return kAudClntNotInitialized;
  *latency = stream_->Params().latency;
  return kOk;
}

Status SimAudioClient::SetEventHandle(std::shared_ptr<Event> event) {
  if (Status forced = Fault(SimOp::SetEventHandle); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return kAudClntNotInitialized;
  if (!(streamFlags_ & kStreamFlagEventCallback)) return kAudClntEventHandleNotExpected;
  // Only the simulation's own events can be signalled by a stream. A null event fails the cast as
  // well and gives kInvalidArg.
  auto simEvent = std::dynamic_pointer_cast<SimEvent>(event);
  if (!simEvent) return kInvalidArg;
  stream_->SetEvent(std::move(simEvent));
  return kOk;
}

Status SimAudioClient::GetRenderService(std::shared_ptr<RenderService>* service) {
  if (service == nullptr) return kPointer;
  if (Status forced = Fault(SimOp::GetService); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return kAudClntNotInitialized;
  if (stream_->Params().direction != Direction::Render) return kAudClntWrongEndpointType;
  *service = std::make_shared<SimRenderService>(stream_);
  return kOk;
}

Status SimAudioClient::GetCaptureService(std::shared_ptr<CaptureService>* service) {
  if (service == nullptr) return kPointer;
  if (Status forced = Fault(SimOp::GetService); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return kAudClntNotInitialized;
  if (stream_->Params().direction != Direction::Capture) return kAudClntWrongEndpointType;
  *service = std::make_shared<SimCaptureService>(stream_);
  return kOk;
}

Status SimAudioClient::Start() {
  if (Status forced = Fault(SimOp::Start); Failed(forced)) return forced;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return kAudClntNotInitialized;
  if (stream_->IsInvalidated()) return kAudClntDeviceInvalidated;
  // An event-driven stream must have its event before it starts, so SetEventHandle has to come
  // between initialising and Start.
  if ((streamFlags_ & kStreamFlagEventCallback) && !stream_->HasEvent()) return kAudClntEventHandleNotSet;
  if (started_) return kAudClntNotStopped;
  started_ = true;
  // Called with mutex_ held, as are the other calls into the world from Start, Stop and the
  // initialise calls. Code reached from there must not call back into this client's locking
  // methods, because the mutex is not recursive.
  world_->StartStream(stream_);
  return kOk;
}

Status SimAudioClient::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return kAudClntNotInitialized;
  // Stopping a stream that is not running changes nothing and answers kFalse. After a real stop,
  // Start works again.
  if (!started_) return kFalse;
  started_ = false;
  world_->StopStream(*stream_);
  return kOk;
}

bool SimAudioClient::HasClientProperties() { return Config().rawStream != SimRawStream::Unsupported; }

Status SimAudioClient::SetClientProperties(const ClientProperties& properties) {
  if (Status forced = Fault(SimOp::SetClientProperties); Failed(forced)) return forced;
  const SimEndpointConfig config = Config();
  std::lock_guard<std::mutex> lock(mutex_);
  if (config.rawStream == SimRawStream::Unsupported) return kNoInterface;
  // The raw choice is copied into the stream when it is created, so a later change would have no
  // effect and is refused.
  if (stream_) return kAudClntAlreadyInitialized;
  if (properties.size != 16) return kInvalidArg;
  // Bit 0 of the options asks for a raw stream. Other bits are ignored.
  const bool wantsRaw = (properties.options & 1u) != 0;
  if (wantsRaw && config.rawStream == SimRawStream::Refused) return kAudClntRawModeUnsupported;
  // Reached after every check has passed, so a refused request leaves the earlier choice in place.
  raw_ = wantsRaw;
  return kOk;
}

bool SimAudioClient::HasLowLatency() { return Config().lowLatency.has_value(); }

Status SimAudioClient::GetSharedModeEnginePeriod(const WaveFormat& format, std::uint32_t* defaultPeriod,
                                                 std::uint32_t* fundamentalPeriod, std::uint32_t* minimumPeriod,
                                                 std::uint32_t* maximumPeriod) {
  const SimEndpointConfig config = Config();
  if (!config.lowLatency) return kNoInterface;
  if (Status forced = Fault(SimOp::GetSharedModeEnginePeriod); Failed(forced)) return forced;
  if (!(format == config.mixFormat)) return kAudClntUnsupportedFormat;
  // All four outputs are required, unlike GetDevicePeriod, and none is written unless all can be.
  if (!defaultPeriod || !fundamentalPeriod || !minimumPeriod || !maximumPeriod) return kPointer;
  *defaultPeriod = config.lowLatency->defaultPeriod;
  *fundamentalPeriod = config.lowLatency->fundamentalPeriod;
  *minimumPeriod = config.lowLatency->minimumPeriod;
  *maximumPeriod = config.lowLatency->maximumPeriod;
  return kOk;
}

}  // namespace platform::sim
