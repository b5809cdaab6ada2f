/*
 * Plays and captures 32-bit float audio on a PulseAudio server. Commands run on the backend thread
 * and go through Connect before they look for devices; OpenStream then connects a playback stream,
 * and a capture stream if one is asked for, and marks the set live. From there the server's
 * requests drive OnWrite and OnRead on the loop thread, which pass samples to and from the
 * engine's callbacks. The streams, frame sizes and device indexes are shared by both threads and
 * change only under the connection's lock. A failure noticed on the loop thread is handed to the
 * backend thread, where CloseStream tears the set down.
 */
#include "backends/pulse/PulseBackend.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <pulse/error.h>

#include "backends/pulse/PulseBufferPlan.h"
#include "base/Log.h"

namespace {

constexpr const char* kPrefix = "PulseBackend: ";

// Four bytes a sample whatever the device's own format, since the streams are float32: a stereo
// frame is 2 * 4 = 8 bytes.
std::uint32_t FloatFrameBytes(const pa_sample_spec& spec) { return static_cast<std::uint32_t>(spec.channels) * 4u; }

DeviceFormat FloatFormat(const pa_sample_spec& spec) {
  return DeviceFormat{spec.rate, static_cast<std::uint16_t>(spec.channels), 32, true, 32};
}

}  // namespace

// `devicesChanged` is called on the backend thread (from Connect) and on the loop thread (from
// OnSubscription and OnConnectionLost), so it must cope with both and must not wait for a backend
// command.
PulseBackend::PulseBackend(DevicesChanged devicesChanged, std::chrono::milliseconds commandTimeout)
    : ThreadedBackend("PulseBackend", "PulseBackend", "pulse", commandTimeout),
      devicesChanged_(std::move(devicesChanged)) {}

// Done here because the base destructor runs when this class's members are gone and its overrides
// can no longer be reached.
PulseBackend::~PulseBackend() { Disable(); }

// Runs as a backend command, so no open or close can change the streams meanwhile. Both values
// stay at their defaults when nothing is open.
DeviceLatency PulseBackend::Latency() {
  return Thread().Run<DeviceLatency>([this] {
    DeviceLatency latency;
    if (!connection_ || !open_.load()) return latency;
    PulseConnection::Lock lock(*connection_);
    latency.renderMs = StreamLatencyMs(render_);
    latency.captureMs = StreamLatencyMs(capture_);
    return latency;
  });
}

// Lock held. No value means the latency is unknown (no stream, not ready, or no answer in time),
// which differs from a latency of zero.
std::optional<double> PulseBackend::StreamLatencyMs(pa_stream* stream) {
  if (stream == nullptr || pa_stream_get_state(stream) != PA_STREAM_READY) return std::nullopt;
  // ConnectStream asks for no automatic timing updates, so without this request the library would
  // have no timing data, or only old data, to compute from.
  if (!connection_->Complete(pa_stream_update_timing_info(stream, nullptr, nullptr), std::chrono::milliseconds(500))) {
    return std::nullopt;
  }
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &usec, &negative) != 0) return std::nullopt;
  // The library gives the size and the sign separately. A negative latency is reported as 0;
  // otherwise 12500 microseconds become 12.5 ms.
  return negative ? 0.0 : static_cast<double>(usec) / 1000.0;
}

// ---------------------------------------------------------------- backend thread

bool PulseBackend::StartOnThread() {
  PulseConnection::Events events;
  events.onSubscription = [this](pa_subscription_event_type_t type, std::uint32_t index) {
    OnSubscription(type, index);
  };
  events.onLost = [this] { OnConnectionLost(); };
  connection_ = std::make_unique<PulseConnection>(std::move(events));
  std::string error;
  if (!Connect(&error)) {
    Log(LogLevel::Warn,
        std::string(kPrefix) + error + "; trying again every " + std::to_string(kReconnectInterval.count()) + " ms");
  }
  // A missing server does not fail the start: the thread stays up so that NextWake and OnWake can
  // go on trying.
  return true;
}

// The interval counts from this call, not from the last attempt. With a reachable server no wake
// is asked for.
std::optional<std::chrono::steady_clock::time_point> PulseBackend::NextWake() {
  if (reachable_) return std::nullopt;
  return std::chrono::steady_clock::now() + kReconnectInterval;
}

// The error text is dropped so that a server that stays away does not add a warning here at every
// attempt; Connect logs a success.
void PulseBackend::OnWake() {
  std::string error;
  Connect(&error);
}

void PulseBackend::StopOnThread() {
  // Streams go before the connection, because closing them takes its lock and they belong to its
  // context.
  CloseStream("shutdown");
  connection_.reset();
}

std::vector<AudioDeviceInfo> PulseBackend::RenderDevicesOnThread() { return EnumerateDevices(PulseDirection::Sinks); }

std::vector<AudioDeviceInfo> PulseBackend::CaptureDevicesOnThread() {
  return EnumerateDevices(PulseDirection::Sources);
}

bool PulseBackend::Connect(std::string* error) {
  bool wasReady = false;
  // Before the first attempt there may be no loop to lock. The earlier state is kept so that the
  // "connected" line appears only when a connection is made, not at every command.
  if (connection_->Loop() != nullptr) {
    PulseConnection::Lock lock(*connection_);
    wasReady = connection_->Ready();
  }
  const bool ready = connection_->EnsureConnected(error);
  if (ready && !wasReady)
    Log(LogLevel::Info, std::string(kPrefix) + "connected to " + connection_->ServerDescription());
  const bool changed = ready != reachable_;
  reachable_ = ready;
  // The devices of a server that came back (or came at last) are news to the engine; a
  // server found at the first attempt is not (the engine lists the devices when it starts).
  if (changed && ready && attempted_ && devicesChanged_) devicesChanged_();
  // Set only after the test above: a first attempt that succeeds tells the engine nothing, while
  // one that fails makes the next success count as news.
  attempted_ = true;
  return ready;
}

// Makes a real connection attempt rather than reading `reachable_`, so it can also connect the
// backend and trigger the device notification.
bool PulseBackend::ServiceAvailable() {
  return Thread().Run<bool>([this] {
    std::string error;
    return Connect(&error);
  });
}

std::vector<AudioDeviceInfo> PulseBackend::EnumerateDevices(PulseDirection direction) {
  std::vector<AudioDeviceInfo> devices;
  std::string error;
  // An unreachable server gives an empty list, not an error.
  if (!Connect(&error)) return devices;
  PulseConnection::Lock lock(*connection_);
  const std::string defaultName = DefaultPulseDevice(*connection_, direction);
  for (PulseDevice& device : ListPulseDevices(*connection_, direction)) {
    AudioDeviceInfo info;
    // Compared before the name is moved out on the next line. If the server names no default, no
    // device is marked.
    info.isDefault = !defaultName.empty() && device.name == defaultName;
    info.deviceId = std::move(device.name);
    info.name = device.description.empty() ? "Unknown" : std::move(device.description);
    info.direction = direction == PulseDirection::Sinks ? "render" : "capture";
    devices.push_back(std::move(info));
  }
  return devices;
}

// Lock held. A new stream in float32 on the device's rate and channel layout,
// connected with a low-latency request and waited for; null with `error` set when the
// server refuses it.
pa_stream* PulseBackend::ConnectStream(const PulseDevice& device, bool playback, const pa_buffer_attr& attr,
                                       std::string* error) {
  // Taking the device's own rate and channel map spares the server resampling and remixing; only
  // the sample format may need converting.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, device.spec.rate, device.spec.channels};
  pa_stream* stream = pa_stream_new(connection_->Context(),
                                    playback ? "Tarvio Bridge playback" : "Tarvio Bridge capture", &spec, &device.map);
  if (stream == nullptr) {
    *error = std::string("pa_stream_new failed: ") + pa_strerror(pa_context_errno(connection_->Context()));
    return nullptr;
  }
  // Callbacks are in place before connecting, so no state change or first data request is missed.
  // The state callback's signal is also what lets the wait below notice progress.
  pa_stream_set_state_callback(stream, &PulseBackend::OnStreamState, this);
  if (playback) {
    pa_stream_set_write_callback(stream, &PulseBackend::OnWrite, this);
  } else {
    pa_stream_set_read_callback(stream, &PulseBackend::OnRead, this);
  }
  // The bridge, not the server, decides which device a stream plays on: a stream whose
  // device goes away ends instead of moving elsewhere.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  const int connected = playback
                            ? pa_stream_connect_playback(stream, device.name.c_str(), &attr, flags, nullptr, nullptr)
                            : pa_stream_connect_record(stream, device.name.c_str(), &attr, flags);
  if (connected == 0) {
    // Ends on a refusal as well as on success, so a failed stream does not have to run into the
    // timeout.
    connection_->WaitFor([stream] {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
  }
  if (connected != 0 || pa_stream_get_state(stream) != PA_STREAM_READY) {
    // Read before the cleanup calls below can change it. Zero means the library recorded no error,
    // which is taken as a timeout.
    const int code = pa_context_errno(connection_->Context());
    *error = std::string(playback ? "pa_stream_connect_playback" : "pa_stream_connect_record") + " failed on '" +
             device.name + "': " + (code != 0 ? pa_strerror(code) : "no answer within 3 s");
    // This stream was never stored in `render_` or `capture_`, so DropStreamsLocked cannot release
    // it; it has to be released here.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    return nullptr;
  }
  return stream;
}

OpenAudioResult PulseBackend::OpenStream(const OpenAudioConfig& config) {
  std::string error;
  if (!Connect(&error)) {
    Log(LogLevel::Warn, std::string(kPrefix) + error);
    return Fail(ErrorCode::AudioServiceUnavailable, kAudioServiceUnavailableMessage);
  }

  OpenAudioResult result;
  {
    PulseConnection::Lock lock(*connection_);
    // Also drops a playback stream that is already connected, so a failed capture never leaves
    // half a set open.
    auto failOpen = [&](ErrorCode code, const std::string& message) {
      DropStreamsLocked();
      return Fail(code, message);
    };
    const auto sink = FindPulseDevice(*connection_, PulseDirection::Sinks, config.renderDeviceId);
    if (!sink)
      return failOpen(ErrorCode::DeviceNotFound, "No playback device with deviceId " + config.renderDeviceId + ".");
    // A tenth of a second, at least one frame: 4800 frames at 48000 Hz. It caps the period.
    const std::uint32_t maxFrames = std::max<std::uint32_t>(1, sink->spec.rate / 10);
    const PulseBufferPlan plan = MakePulseBufferPlan(sink->spec.rate, sink->spec.channels, kPulseRequestedPeriodMs);
    // Set before connecting, because OnWrite can run while ConnectStream waits, and it returns
    // without writing when the frame size is zero.
    renderFrameBytes_ = FloatFrameBytes(sink->spec);
    renderPeriodFrames_ = std::min(plan.periodFrames, maxFrames);
    sinkIndex_ = sink->index;
    render_ = ConnectStream(*sink, true, plan.render, &error);
    if (render_ == nullptr) return failOpen(ErrorCode::InternalError, error + ".");
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(render_);
    // The server may grant other sizes than were asked for, so the period follows the grant. The
    // result reports this value: 480 frames at 48000 Hz give 10 ms.
    if (granted != nullptr) renderPeriodFrames_ = GrantedPeriodFrames(*granted, renderFrameBytes_, maxFrames);
    result.renderFormat = FloatFormat(sink->spec);
    result.bufferFrameCount = renderPeriodFrames_;
    result.devicePeriodMs = renderPeriodFrames_ * 1000.0 / sink->spec.rate;
    Log(LogLevel::Info, std::string(kPrefix) + "playback on '" + sink->name + "' at " +
                            DescribeFormat(result.renderFormat) + ", period " + std::to_string(renderPeriodFrames_) +
                            " frames (asked " + std::to_string(plan.periodFrames) + "), tlength " +
                            std::to_string(granted != nullptr ? granted->tlength / renderFrameBytes_ : 0) + " frames");

    if (config.captureDeviceId) {
      const auto source = FindPulseDevice(*connection_, PulseDirection::Sources, *config.captureDeviceId);
      if (!source) {
        return failOpen(ErrorCode::DeviceNotFound, "No capture device with deviceId " + *config.captureDeviceId + ".");
      }
      const PulseBufferPlan capturePlan =
          MakePulseBufferPlan(source->spec.rate, source->spec.channels, kPulseRequestedPeriodMs);
      captureFrameBytes_ = FloatFrameBytes(source->spec);
      captureMaxFrames_ = std::max<std::uint32_t>(1, source->spec.rate / 10);
      // Room for exactly one frame, emptied before the capture stream connects because OnRead may
      // run during that wait.
      captureCarry_.assign(captureFrameBytes_, 0);
      carried_ = 0;
      sourceIndex_ = source->index;
      capture_ = ConnectStream(*source, false, capturePlan.record, &error);
      if (capture_ == nullptr) return failOpen(ErrorCode::InternalError, error + ".");
      result.captureOpen = true;
      result.captureFormat = FloatFormat(source->spec);
      Log(LogLevel::Info,
          std::string(kPrefix) + "capture on '" + source->name + "' at " + DescribeFormat(result.captureFormat));
    }
    // Set last, so a stream that fails during opening is handled by the error returns above and
    // not by a close request. The lock keeps the loop thread from seeing the flag without its
    // stream number.
    live_ = true;
    liveStream_ = OpeningStream();
  }
  open_ = true;
  result.ok = true;
  return result;
}

// Lock held: the loop thread sees no stream after this.
void PulseBackend::DropStreamsLocked() {
  // Copes with a partly opened set, since empty slots are skipped.
  live_ = false;
  for (pa_stream** slot : {&render_, &capture_}) {
    pa_stream* stream = *slot;
    if (stream == nullptr) continue;
    // Detached before the disconnect, whose state change would otherwise reach OnStreamState.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    *slot = nullptr;
  }
  // No device has this index, so a later removal event cannot match a closed stream.
  sinkIndex_ = PA_INVALID_INDEX;
  sourceIndex_ = PA_INVALID_INDEX;
  carried_ = 0;
}

void PulseBackend::CloseStream(const std::string& reason) {
  // A second close, or one after a failed open, does nothing.
  if (!open_) return;
  bool serverLost = false;
  bool captureWasOpen = false;
  {
    PulseConnection::Lock lock(*connection_);
    serverLost = !connection_->Ready();
    captureWasOpen = capture_ != nullptr;
    DropStreamsLocked();
  }
  open_ = false;
  // A failure close names its cause: the device went away, or the whole server did.
  const bool failure = reason == "device_invalidated";
  // With the server gone, "device_invalidated" becomes "server_disconnected", while "shutdown"
  // stays as it is and is not reported as an error.
  const std::string told = failure && serverLost ? "server_disconnected" : reason;
  Log(LogLevel::Info, std::string(kPrefix) + "closing device (reason=" + told +
                          ", render=open, capture=" + (captureWasOpen ? "open" : "closed") + ")");
  // Reported last, with the lock released and the streams already gone, so the engine hears of the
  // failure when this backend is closed.
  if (failure) ReportStreamError(told);
}

// ---------------------------------------------------------------- loop thread

// Hands the close to the backend thread once: a callback must not wait for the
// commands running there. Under the loop lock, so the stream number is the live set's.
void PulseBackend::RequestCloseFromLoop() {
  if (live_) RequestFailureClose(liveStream_);
}

void PulseBackend::OnStreamState(pa_stream* stream, void* self) {
  auto* backend = static_cast<PulseBackend*>(self);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  // During an open `live_` is not yet set, so only the signal below has an effect and
  // ConnectStream deals with the failure.
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) backend->RequestCloseFromLoop();
  backend->connection_->Signal();
}

void PulseBackend::OnSubscription(pa_subscription_event_type_t type, std::uint32_t index) {
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  const bool device = facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE;
  if (device && kind == PA_SUBSCRIPTION_EVENT_REMOVE && live_) {
    // Sinks and sources are numbered separately, so the index counts only together with its
    // facility: removing source 3 must not close playback on sink 3.
    const bool ours = (facility == PA_SUBSCRIPTION_EVENT_SINK && index == sinkIndex_) ||
                      (facility == PA_SUBSCRIPTION_EVENT_SOURCE && capture_ != nullptr && index == sourceIndex_);
    if (ours) RequestCloseFromLoop();
  }
  // A device's own changes (volume, idle, suspended) change nothing the engine chooses
  // by; arrivals, removals and server changes (the defaults) may.
  const bool relevant = (device && kind != PA_SUBSCRIPTION_EVENT_CHANGE) || facility == PA_SUBSCRIPTION_EVENT_SERVER;
  if (relevant && devicesChanged_) devicesChanged_();
}

// `reachable_` belongs to the backend thread, so the change is posted, not written here. Waiting
// for it could deadlock, as that thread may itself be waiting for the loop lock.
void PulseBackend::OnConnectionLost() {
  RequestCloseFromLoop();
  // The backend thread learns of the loss and starts trying again; the engine learns
  // that the devices are gone.
  Thread().Post([this] { reachable_ = false; });
  if (devicesChanged_) devicesChanged_();
}

// One server write request, served whole (the server starts a stream only once its
// prebuffer is full) in periods of at most the granted size: each is a buffer from the
// server's pool that the engine fills in place.
void PulseBackend::OnWrite(pa_stream* stream, std::size_t bytes, void* self) {
  auto* backend = static_cast<PulseBackend*>(self);
  const std::size_t frameBytes = backend->renderFrameBytes_;
  if (frameBytes == 0) return;
  const auto callback = backend->Callbacks().Render();
  const std::size_t periodBytes = static_cast<std::size_t>(backend->renderPeriodFrames_) * frameBytes;
  // Rounded down to whole frames. With 8-byte frames and a 480-frame period (3840 bytes), a
  // request for 10003 bytes becomes 10000, served as 3840, 3840 and 2320 bytes.
  std::size_t remaining = bytes / frameBytes * frameBytes;
  while (remaining > 0) {
    std::size_t size = std::min(remaining, periodBytes);
    void* data = nullptr;
    if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) return;
    // The library may offer more or less than was asked, so the size is limited again and cut to
    // whole frames: 3001 bytes become 3000, or 375 frames of 8 bytes.
    size = std::min(size, std::min(remaining, periodBytes)) / frameBytes * frameBytes;
    if (size == 0) {
      // A begun write must be finished or cancelled; this one has no room for a single frame.
      pa_stream_cancel_write(stream);
      return;
    }
    const auto frames = static_cast<std::uint32_t>(size / frameBytes);
    if (callback && *callback) {
      (*callback)(static_cast<std::uint8_t*>(data), frames, size);
    } else {
      // All-zero bytes are 0.0 in float, so this is silence. It is still written, because the
      // server needs data to fill its prebuffer and keep playing.
      std::memset(data, 0, size);
    }
    if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    remaining -= size;
  }
}

void PulseBackend::OnRead(pa_stream* stream, std::size_t, void* self) {
  auto* backend = static_cast<PulseBackend*>(self);
  // Peeking until nothing is left asks the library once per fragment; every call costs a
  // fork check (a getpid system call) besides its own work.
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means the buffer is empty, and then there is nothing to drop. A hole has a size,
    // so it does reach the drop below.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data == nullptr) carries no samples: it is skipped.
    if (data != nullptr) backend->DeliverCapture(static_cast<const std::uint8_t*>(data), bytes);
    // Only after delivery, since the data is valid until the drop; without it the next peek would
    // return the same fragment.
    pa_stream_drop(stream);
  }
}

// Whole frames only, in blocks the engine has buffers for; a frame split across two
// fragments is put together in `captureCarry_` first.
void PulseBackend::DeliverCapture(const std::uint8_t* data, std::size_t bytes) {
  const std::size_t frameBytes = captureFrameBytes_;
  if (frameBytes == 0) return;
  const auto callback = Callbacks().Capture();
  // Without a callback the data is still walked through, so the frame alignment holds when one is
  // set later.
  const bool deliver = callback && *callback;
  // With 8-byte frames, 3 bytes carried and 20 arriving, 5 complete the carried frame, 8 go out as
  // one whole frame and the last 7 are carried.
  if (carried_ > 0) {
    const std::size_t take = std::min(bytes, frameBytes - carried_);
    std::memcpy(captureCarry_.data() + carried_, data, take);
    carried_ += take;
    data += take;
    bytes -= take;
    // The fragment was too short to complete the frame; all of it is now in the carry.
    if (carried_ < frameBytes) return;
    if (deliver) (*callback)(captureCarry_.data(), 1);
    carried_ = 0;
  }
  const std::size_t blockBytes = static_cast<std::size_t>(captureMaxFrames_) * frameBytes;
  while (bytes >= frameBytes) {
    const std::size_t size = std::min(bytes / frameBytes * frameBytes, blockBytes);
    if (deliver) (*callback)(data, static_cast<std::uint32_t>(size / frameBytes));
    data += size;
    bytes -= size;
  }
  // The carry is empty by now and less than a frame is left, so the rest fits at its start.
  if (bytes > 0) {
    std::memcpy(captureCarry_.data(), data, bytes);
    carried_ = bytes;
  }
}
