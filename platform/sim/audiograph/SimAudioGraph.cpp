/*
 * Runs an audio graph on top of the virtual Core Audio endpoints. Creation methods open shared,
 * event-driven streams and list their nodes by raw pointer; Start launches the streams and waits
 * on the render stream's event through the work queue. Each wake-up enters OnDeviceEvent, which
 * runs quanta until deviceFifo_ can fill the free part of the device buffer, writes that audio and
 * waits again. A quantum delivers captured audio, calls the handlers, then mixes the frame input
 * nodes into deviceFifo_. processMutex_ guards the lists and is held for a whole wake-up, handlers
 * included.
 */
#include "platform/sim/audiograph/SimAudioGraph.h"

#include <algorithm>

#include "platform/audiograph/RuntimeError.h"
#include "platform/coreaudio/Status.h"
#include "platform/coreaudio/Types.h"
#include "platform/sim/SimApartment.h"
#include "platform/sim/SimSampleCodec.h"
#include "platform/sim/audiograph/SimDevicePath.h"

namespace platform::sim {

namespace ag = audiograph;
namespace ca = coreaudio;
using ag::RuntimeError;

namespace {

// The codes have their top bit set, so they are written as unsigned hex and cast to the signed
// type that RuntimeError and extendedError carry.
constexpr std::int32_t kClosedCode = static_cast<std::int32_t>(0x80000013u);
constexpr std::int32_t kInvalidArgCode = static_cast<std::int32_t>(0x80070057u);
constexpr std::int32_t kIllegalCallCode = static_cast<std::int32_t>(0x8000000Eu);
// A device wake-up never runs more quanta than this, whatever the buffer asks for.
constexpr int kMaxQuantaPerWakeUp = 64;

// The creation methods finish their work before they return, so the future is already fulfilled
// and get() on it does not block.
template <class T>
std::future<T> Ready(T value) {
  std::promise<T> promise;
  promise.set_value(std::move(value));
  return promise.get_future();
}

// The count is of interleaved values, not frames (480 stereo frames are 960), and is passed in
// because buffers sized by Fit can be longer than the current block.
void AddInto(std::vector<float>& mix, const std::vector<float>& block, std::size_t samples) {
  for (std::size_t i = 0; i < samples; ++i) mix[i] += block[i];
}

// Grows a buffer to `size` values; once warmed up it never reallocates.
void Fit(std::vector<float>& buffer, std::size_t size) {
  // Never shrinks: after a request for 960 values, one for 480 leaves the size at 960 with old
  // values in the tail. Callers must therefore carry their own counts and not use size().
  if (buffer.size() < size) buffer.resize(size);
}

// Opens a shared event-driven stream on an endpoint of the world. Returns the failing
// status, or success with the client and the stream's mix format.
struct OpenedStream {
  std::shared_ptr<ca::AudioClient> client;
  std::shared_ptr<ca::Event> event;
  ca::WaveFormat format;
};

// Follows the WASAPI order: activate, pick the format, initialize, then set the event handle,
// which an event-driven stream needs before it is started. The first failing status is returned
// unchanged, and *opened may be half filled by then, so callers may use it only on success.
ca::Status OpenSharedStream(ca::CoreAudioSystem& system, const std::string& endpointId, bool lowLatency,
                            std::uint32_t periodFrames, OpenedStream* opened) {
  SimApartment::Scope platformInternal;  // the runtime's own use of the endpoints
  std::shared_ptr<ca::DeviceEnumerator> enumerator;
  if (ca::Status s = system.CreateDeviceEnumerator(&enumerator); ca::Failed(s)) return s;
  std::shared_ptr<ca::Endpoint> endpoint;
  if (ca::Status s = enumerator->GetEndpoint(endpointId, &endpoint); ca::Failed(s)) return s;
  std::uint32_t state = 0;
  if (ca::Status s = endpoint->GetState(&state); ca::Failed(s)) return s;
  // An endpoint that exists but is not active is reported like a missing one; both creation
  // methods turn this into DeviceNotAvailable.
  if (state != ca::kDeviceStateActive) return ca::kNotFound;
  if (ca::Status s = endpoint->Activate(&opened->client); ca::Failed(s)) return s;
  if (ca::Status s = opened->client->GetMixFormat(&opened->format); ca::Failed(s)) return s;
  // Checked before the stream is initialized, because DecodeFrames and EncodeFrames later have to
  // convert every packet of this format. The callers map this one status to FormatNotSupported.
  if (!IsCodecSupported(opened->format)) return ca::kAudClntUnsupportedFormat;
  ca::Status init;
  // The low-latency call takes its period in frames. The other branch ignores periodFrames and
  // passes the endpoint's default period, in 100-ns units, as the buffer duration.
  if (lowLatency) {
    init = opened->client->InitializeSharedAudioStream(ca::kStreamFlagEventCallback, periodFrames, opened->format);
  } else {
    std::int64_t defaultPeriod = 0;
    std::int64_t minimumPeriod = 0;
    if (ca::Status s = opened->client->GetDevicePeriod(&defaultPeriod, &minimumPeriod); ca::Failed(s)) return s;
    init = opened->client->Initialize(ca::ShareMode::Shared, ca::kStreamFlagEventCallback, defaultPeriod, 0,
                                      opened->format);
  }
  if (ca::Failed(init)) return init;
  if (ca::Status s = system.CreateAutoResetEvent(&opened->event); ca::Failed(s)) return s;
  return opened->client->SetEventHandle(opened->event);
}

}  // namespace

// The work item that runs a device wake-up; a late one of an earlier run is ignored.
class SimAudioGraph::WorkItem : public ca::AsyncCallback {
 public:
  // Holds the graph weakly, so an item still waiting in the queue does not keep the graph alive.
  WorkItem(std::weak_ptr<SimAudioGraph> graph, std::uint64_t generation)
      : graph_(std::move(graph)), generation_(generation) {}
  ca::Status GetParameters(std::uint32_t* flags, std::uint32_t* queueId) override {
    if (flags) *flags = 0;
    if (queueId) *queueId = 0;
    return ca::kOk;
  }
  ca::Status Invoke(ca::AsyncResult& /*result*/) override {
    // The locked pointer keeps the graph alive for the whole wake-up; if the graph is already
    // gone, the item does nothing and still reports success.
    if (auto graph = graph_.lock()) graph->OnDeviceEvent(generation_);
    return ca::kOk;
  }

 private:
  std::weak_ptr<SimAudioGraph> graph_;
  std::uint64_t generation_;
};

SimAudioGraph::SimAudioGraph(std::shared_ptr<ca::CoreAudioSystem> coreAudio,
                             std::shared_ptr<SimAudioGraphFaults> faults, std::shared_ptr<SimAudioFramePool> frames,
                             ag::AudioGraphSettings settings, SimGraphDevicePlan plan)
    : coreAudio_(std::move(coreAudio)),
      faults_(std::move(faults)),
      frames_(std::move(frames)),
      settings_(std::move(settings)),
      plan_(std::move(plan)) {}

// Covers a graph dropped without Stop or Close; after either of them StopLocked finds running_
// cleared and returns at once.
SimAudioGraph::~SimAudioGraph() {
  std::lock_guard<std::mutex> lock(processMutex_);
  StopLocked();
}

void SimAudioGraph::ThrowIfClosed() const {
  if (closed_) throw RuntimeError(kClosedCode, "The object has been closed.");
}

// Frame nodes must use the graph's own rate, so audio is resampled only at the device edges: a
// 48000 Hz graph refuses a 44100 Hz encoding. The non-zero channel count matters too, since
// PullCaptureLocked divides by it.
void SimAudioGraph::CheckEncoding(const ag::AudioEncodingProperties& encoding) const {
  if (encoding.subtype != ag::kSubtypeFloat || encoding.bitsPerSample != 32 || encoding.channelCount == 0 ||
      encoding.sampleRate != SampleRate()) {
    throw RuntimeError(kInvalidArgCode, "The parameter is incorrect.");
  }
}

// Device failures come back inside the result, while a closed graph throws from the call itself
// and not through the future. A forced status is taken first, before the closed check and before
// any endpoint is touched.
std::future<ag::CreateAudioDeviceOutputNodeResult> SimAudioGraph::CreateDeviceOutputNodeAsync() {
  ag::CreateAudioDeviceOutputNodeResult result;
  if (auto forced = faults_->TakeOutputNodeStatus()) {
    result.status = static_cast<ag::AudioDeviceNodeCreationStatus>(forced->status);
    result.extendedError = forced->extendedError;
    return Ready(std::move(result));
  }
  {
    std::lock_guard<std::mutex> lock(processMutex_);
    ThrowIfClosed();
    // The graph drives one render device, so a second node is refused until Forget has cleared
    // deviceOutput_.
    if (deviceOutput_ != nullptr) {
      result.status = ag::AudioDeviceNodeCreationStatus::UnknownFailure;
      result.extendedError = kIllegalCallCode;
      return Ready(std::move(result));
    }
  }
  // The stream is opened without the lock, so a running graph keeps processing meanwhile. Close
  // can slip in during that time, which is why the closed check is repeated before the node is
  // registered.
  OpenedStream opened;
  if (ca::Status s = OpenSharedStream(*coreAudio_, plan_.endpointId, plan_.lowLatency, plan_.periodFrames, &opened);
      ca::Failed(s)) {
    result.status = s == ca::kAudClntUnsupportedFormat ? ag::AudioDeviceNodeCreationStatus::FormatNotSupported
                                                       : ag::AudioDeviceNodeCreationStatus::DeviceNotAvailable;
    result.extendedError = s;
    return Ready(std::move(result));
  }
  std::uint32_t bufferFrames = 0;
  std::shared_ptr<ca::RenderService> render;
  ca::Status s = opened.client->GetBufferSize(&bufferFrames);
  if (ca::Succeeded(s)) s = opened.client->GetRenderService(&render);
  if (ca::Failed(s)) {
    result.status = ag::AudioDeviceNodeCreationStatus::UnknownFailure;
    result.extendedError = s;
    return Ready(std::move(result));
  }
  auto node = std::make_shared<SimDeviceOutputNode>(shared_from_this(), opened.client, render, opened.event,
                                                    opened.format, bufferFrames);
  {
    std::lock_guard<std::mutex> lock(processMutex_);
    ThrowIfClosed();
    // The graph keeps only a raw pointer; the caller owns the node through the result. The FIFO
    // sits behind the resampler, so it holds frames at the device's rate and channel count.
    deviceOutput_ = node.get();
    const std::uint32_t channels = opened.format.channels;
    deviceFifo_.Configure(channels, 0);
    renderResampler_.Configure(channels, SampleRate(), opened.format.samplesPerSec);
  }
  result.status = ag::AudioDeviceNodeCreationStatus::Success;
  result.deviceOutputNode = std::move(node);
  return Ready(std::move(result));
}

std::shared_ptr<ag::AudioFrameInputNode> SimAudioGraph::CreateFrameInputNode(
    const ag::AudioEncodingProperties& encoding) {
  faults_->Check(SimGraphOp::CreateFrameInputNode);
  CheckEncoding(encoding);
  // Created before the lock is taken: if ThrowIfClosed throws, the lock is released first and the
  // node is destroyed after it, as node destruction takes the same lock.
  auto node = std::make_shared<SimFrameInputNode>(shared_from_this(), encoding);
  std::lock_guard<std::mutex> lock(processMutex_);
  ThrowIfClosed();
  frameInputs_.push_back(node.get());
  return node;
}

std::future<ag::CreateAudioDeviceInputNodeResult> SimAudioGraph::CreateDeviceInputNodeAsync(
    ag::MediaCategory /*category*/, const ag::AudioEncodingProperties& encoding, const ag::DeviceInformation& device) {
  ag::CreateAudioDeviceInputNodeResult result;
  if (auto forced = faults_->TakeInputNodeStatus()) {
    result.status = static_cast<ag::AudioDeviceNodeCreationStatus>(forced->status);
    result.extendedError = forced->extendedError;
    return Ready(std::move(result));
  }
  CheckEncoding(encoding);
  {
    std::lock_guard<std::mutex> lock(processMutex_);
    ThrowIfClosed();
  }
  // The id has to parse as a device interface path of a capture endpoint; a render device's path
  // is refused just like an unknown one.
  const auto parsed = ParseDeviceInterfacePath(device.id);
  if (!parsed || parsed->direction != ca::Direction::Capture) {
    result.status = ag::AudioDeviceNodeCreationStatus::DeviceNotAvailable;
    result.extendedError = ca::kNotFound;
    return Ready(std::move(result));
  }
  OpenedStream opened;
  std::shared_ptr<ca::CaptureService> capture;
  // Capture streams use the endpoint's default period even when the graph's plan asks for low
  // latency; the plan concerns the render device only.
  ca::Status s = OpenSharedStream(*coreAudio_, parsed->endpointId, false, 0, &opened);
  if (ca::Succeeded(s)) s = opened.client->GetCaptureService(&capture);
  if (ca::Failed(s)) {
    result.status = s == ca::kAudClntUnsupportedFormat ? ag::AudioDeviceNodeCreationStatus::FormatNotSupported
                                                       : ag::AudioDeviceNodeCreationStatus::DeviceNotAvailable;
    result.extendedError = s;
    return Ready(std::move(result));
  }
  auto node = std::make_shared<SimDeviceInputNode>(shared_from_this(), opened.client, capture, opened.event,
                                                   opened.format, encoding);
  {
    std::lock_guard<std::mutex> lock(processMutex_);
    ThrowIfClosed();
    // Start visits the inputs only when it begins a run, so an input added to a running graph has
    // its stream started here.
    if (running_ && ca::Succeeded(node->client->Start())) node->started = true;
    deviceInputs_.push_back(node.get());
  }
  result.status = ag::AudioDeviceNodeCreationStatus::Success;
  result.deviceInputNode = std::move(node);
  return Ready(std::move(result));
}

std::shared_ptr<ag::AudioFrameOutputNode> SimAudioGraph::CreateFrameOutputNode(
    const ag::AudioEncodingProperties& encoding) {
  faults_->Check(SimGraphOp::CreateFrameOutputNode);
  CheckEncoding(encoding);
  auto node = std::make_shared<SimFrameOutputNode>(shared_from_this(), encoding);
  std::lock_guard<std::mutex> lock(processMutex_);
  ThrowIfClosed();
  frameOutputs_.push_back(node.get());
  return node;
}

ag::EventToken SimAudioGraph::AddQuantumStarted(QuantumStartedHandler handler) {
  std::lock_guard<std::mutex> lock(processMutex_);
  ThrowIfClosed();
  // Nodes draw from the same counter through NextToken, so a token is unique across the graph and
  // its nodes.
  const ag::EventToken token = nextToken_++;
  handlers_.emplace_back(token, std::move(handler));
  return token;
}

void SimAudioGraph::RemoveQuantumStarted(ag::EventToken token) {
  faults_->Check(SimGraphOp::GraphRevoke);
  QuantumStartedHandler removed;  // destroyed after the lock: it may own nodes
  std::lock_guard<std::mutex> lock(processMutex_);
  // An unknown or already removed token matches nothing and is ignored.
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (it->first == token) {
      removed = std::move(it->second);
      handlers_.erase(it);
      break;
    }
  }
}

void SimAudioGraph::Start() {
  faults_->Check(SimGraphOp::GraphStart);
  std::lock_guard<std::mutex> lock(processMutex_);
  ThrowIfClosed();
  if (running_) return;
  // The started flag keeps a stream from being started twice. An input whose Start fails stays
  // unflagged, and PullCaptureLocked passes over it.
  for (auto* input : deviceInputs_) {
    if (!input->closed && input->client && !input->started && ca::Succeeded(input->client->Start())) {
      input->started = true;
    }
  }
  running_ = true;
  ++generation_;
  // Without a usable device output the graph counts as running, but no wait is queued, so no
  // quantum runs.
  if (deviceOutput_ == nullptr || deviceOutput_->closed || !deviceOutput_->client) return;

  // Audio left over from an earlier run must not be played at the head of this one, and the
  // resampler is configured afresh for the same reason.
  deviceFifo_.Clear();
  renderResampler_.Configure(deviceOutput_->format.channels, SampleRate(), deviceOutput_->format.samplesPerSec);
  ca::WorkQueue& queue = coreAudio_->GetWorkQueue();
  if (ca::Status s = queue.Startup(); ca::Failed(s)) {
    running_ = false;
    throw RuntimeError(s, "The audio graph could not start its processing thread.");
  }
  queueStarted_ = true;
  asyncResult_.reset();
  ca::Status s = queue.CreateAsyncResult(std::make_shared<WorkItem>(weak_from_this(), generation_), &asyncResult_);
  if (ca::Succeeded(s)) s = deviceOutput_->client->Start();
  if (ca::Succeeded(s) && !Rearm()) s = ca::kFail;
  // running_ and queueStarted_ are already set here, so StopLocked undoes the whole start, capture
  // streams and queue included, before the error is thrown.
  if (ca::Failed(s)) {
    StopLocked();
    throw RuntimeError(s, "The audio device could not be started.");
  }
}

// A waiting work item fires once, so this is called at Start and again at the end of every wake-up
// that succeeds. The key it stores lets StopLocked cancel the wait.
bool SimAudioGraph::Rearm() {
  return ca::Succeeded(coreAudio_->GetWorkQueue().PutWaitingWorkItem(deviceOutput_->event, 0, asyncResult_, &workKey_));
}

void SimAudioGraph::Stop() {
  faults_->Check(SimGraphOp::GraphStop);
  std::lock_guard<std::mutex> lock(processMutex_);
  StopLocked();
}

// The caller must hold processMutex_. Repeated calls are harmless because of the running_ check,
// and queueStarted_ pairs each Shutdown with a successful Startup, since a graph without a device
// output never started the queue.
void SimAudioGraph::StopLocked() {
  if (!running_) return;
  running_ = false;
  ca::WorkQueue& queue = coreAudio_->GetWorkQueue();
  if (workKey_ != 0) {
    queue.CancelWorkItem(workKey_);  // one already on its way sees running_ cleared
    workKey_ = 0;
  }
  if (deviceOutput_ != nullptr && deviceOutput_->client) deviceOutput_->client->Stop();
  for (auto* input : deviceInputs_) {
    if (input->started && input->client) input->client->Stop();
    input->started = false;
  }
  if (queueStarted_) {
    queue.Shutdown();
    queueStarted_ = false;
  }
}

std::uint32_t SimAudioGraph::SamplesPerQuantum() {
  faults_->Check(SimGraphOp::SamplesPerQuantum);
  std::lock_guard<std::mutex> lock(processMutex_);
  ThrowIfClosed();
  return plan_.samplesPerQuantum;
}

std::uint32_t SimAudioGraph::LatencyInSamples() {
  faults_->Check(SimGraphOp::LatencyInSamples);
  std::lock_guard<std::mutex> lock(processMutex_);
  ThrowIfClosed();
  return plan_.latencySamples;
}

void SimAudioGraph::Close() {
  faults_->Check(SimGraphOp::GraphClose);
  // Handlers may own nodes, whose destruction takes the lock: let them go after it.
  std::vector<std::pair<ag::EventToken, QuantumStartedHandler>> graphHandlers;
  std::vector<std::pair<ag::EventToken, ag::AudioFrameInputNode::QuantumStartedHandler>> nodeHandlers;
  std::lock_guard<std::mutex> lock(processMutex_);
  // A second Close does nothing. The nodes stay listed after the first one, only marked closed,
  // until Forget removes them.
  if (closed_) return;
  StopLocked();
  closed_ = true;
  graphHandlers.swap(handlers_);
  for (auto* input : frameInputs_) {
    input->closed = true;
    for (auto& h : input->handlers) nodeHandlers.push_back(std::move(h));
    input->handlers.clear();
  }
  for (auto* output : frameOutputs_) output->MarkClosed();
  if (deviceOutput_ != nullptr) {
    deviceOutput_->closed = true;
    deviceOutput_->Release();
  }
  for (auto* input : deviceInputs_) {
    input->closed = true;
    input->Release();
  }
}

// Reads without the lock, so a test can call it while the graph runs. Each counter is exact, but
// the three are not one snapshot: a quantum may pass between two loads.
SimAudioGraphStats SimAudioGraph::Stats() {
  SimAudioGraphStats stats;
  stats.quanta = quanta_.load();
  stats.framesAdded = framesAdded_.load();
  stats.addFrameCalls = addFrameCalls_.load();
  return stats;
}

// Records the pair without checking it. Processing acts on two kinds of pair: frame input to
// device output, and device input to frame output.
void SimAudioGraph::Connect(ag::AudioNode* from, ag::AudioNode& to) { connections_.emplace_back(from, &to); }

// Drops every raw pointer to the node, at either end of a connection, and so has to run before the
// node's memory goes away.
void SimAudioGraph::Forget(ag::AudioNode* node) {
  std::erase_if(connections_, [node](const auto& c) { return c.first == node || c.second == node; });
  std::erase_if(frameInputs_, [node](auto* n) { return n == node; });
  std::erase_if(frameOutputs_, [node](auto* n) { return n == node; });
  std::erase_if(deviceInputs_, [node](auto* n) { return n == node; });
  if (deviceOutput_ == node) deviceOutput_ = nullptr;
}

void SimAudioGraph::CountFramesAdded(std::size_t frames) {
  // Relaxed order is enough, as the counters guard no other data.
  framesAdded_.fetch_add(frames, std::memory_order_relaxed);
  addFrameCalls_.fetch_add(1, std::memory_order_relaxed);
}

void SimAudioGraph::OnDeviceEvent(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(processMutex_);
  workKey_ = 0;
  // After a quick Stop and Start running_ is true again, so only the number tells an old item from
  // a current one: an item of run 1 arriving in run 2 is dropped.
  if (!running_ || generation != generation_ || deviceOutput_ == nullptr) return;
  SimDeviceOutputNode& out = *deviceOutput_;
  if (out.closed || out.lost || !out.client) return;
  std::uint32_t padding = 0;
  // Returning without Rearm, here and on the failures below, ends the wake-ups of this run,
  // although running_ stays set.
  if (ca::Failed(out.client->GetCurrentPadding(&padding))) {
    out.lost = true;  // the device is gone: the graph falls silent
    return;
  }
  // Free space in the device buffer: with 960 frames and a padding of 480, room is 480. The
  // comparison keeps the unsigned subtraction from wrapping.
  const std::uint32_t room = padding >= out.bufferFrames ? 0 : out.bufferFrames - padding;
  // Leftovers count first. If a quantum yields 441 device frames and room is 480, an empty FIFO
  // needs two quanta; 480 of the 882 frames go out and 402 wait for the next wake-up.
  for (int i = 0; i < kMaxQuantaPerWakeUp && deviceFifo_.Frames() < room; ++i) RunQuantumLocked();
  if (room > 0) {
    std::uint8_t* data = nullptr;
    if (ca::Failed(out.render->GetBuffer(room, &data))) {
      out.lost = true;
      return;
    }
    Fit(deviceBlock_, static_cast<std::size_t>(room) * out.format.channels);
    deviceFifo_.Pop(deviceBlock_.data(), room);
    EncodeFrames(deviceBlock_.data(), room, out.format, data);
    if (ca::Failed(out.render->ReleaseBuffer(room, 0))) {
      out.lost = true;
      return;
    }
  }
  if (!Rearm()) out.lost = true;
}

// The order matters: capture is pulled first, so handlers can already read this quantum's input,
// and mixing comes last, so frames added by a handler are heard in the same quantum.
void SimAudioGraph::RunQuantumLocked() {
  quanta_.fetch_add(1, std::memory_order_relaxed);
  PullCaptureLocked();
  const std::uint32_t n = plan_.samplesPerQuantum;
  for (auto* node : frameInputs_) {
    if (node->closed) continue;
    ag::FrameInputNodeQuantumStartedEventArgs args;
    if (auto forced = faults_->TakeRequiredSamples()) {
      args.requiredSamples = *forced;
    } else {
      // Asks only for what is missing: with a quantum of 480 and 300 frames queued the handler is
      // told 180, and with 480 or more it is told 0 but still called.
      const std::size_t queued = node->QueuedFrames();
      args.requiredSamples = queued >= n ? 0 : static_cast<std::uint32_t>(n - queued);
    }
    // Handlers run with processMutex_ held, and it is not recursive, so a handler must not call
    // graph methods that lock it, such as Stop or SamplesPerQuantum.
    for (auto& [token, handler] : node->handlers) {
      try {
        handler(*node, args);
      } catch (...) {
        // A handler's failure is its own; the graph goes on.
      }
    }
  }
  for (auto& [token, handler] : handlers_) {
    try {
      handler(*this);
    } catch (...) {
    }
  }

  const std::uint32_t outChannels = deviceOutput_ != nullptr ? deviceOutput_->format.channels : 0;
  const std::size_t mixSamples = static_cast<std::size_t>(n) * outChannels;
  Fit(mix_, mixSamples);
  std::fill(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(mixSamples), 0.0f);
  for (auto* node : frameInputs_) {
    if (node->closed) continue;
    Fit(nodeBlock_, static_cast<std::size_t>(n) * node->Channels());
    node->Pop(nodeBlock_.data(), n);  // a quantum is consumed whether or not it is heard
    // A pair connected twice is still mixed once, because only the existence of a connection is
    // tested.
    const bool heard = std::any_of(connections_.begin(), connections_.end(),
                                   [&](const auto& c) { return c.first == node && c.second == deviceOutput_; });
    if (!heard || outChannels == 0) continue;
    Fit(mapped_, mixSamples);
    MapChannels(nodeBlock_.data(), node->Channels(), mapped_.data(), outChannels, n);
    AddInto(mix_, mapped_, mixSamples);
  }
  if (outChannels == 0) return;
  // Emptied first, so that its size afterwards gives the output of this quantum alone; dividing by
  // the channels turns values into frames.
  resampled_.clear();
  renderResampler_.Process(mix_.data(), n, resampled_);
  deviceFifo_.Push(resampled_.data(), resampled_.size() / outChannels);
}

// Empties every started capture stream, packet by packet, until none is left. Packets of an
// unconnected input are read and dropped too, so stale audio does not pile up in the device.
void SimAudioGraph::PullCaptureLocked() {
  for (auto* input : deviceInputs_) {
    if (input->closed || input->lost || !input->started || !input->capture) continue;
    const std::uint32_t deviceChannels = input->format.channels;
    const std::uint32_t nodeChannels = input->Channels();
    for (;;) {
      std::uint32_t packet = 0;
      if (ca::Failed(input->capture->GetNextPacketSize(&packet))) {
        input->lost = true;
        break;
      }
      if (packet == 0) break;
      std::uint8_t* data = nullptr;
      std::uint32_t frames = 0;
      std::uint32_t flags = 0;
      if (ca::Failed(input->capture->GetBuffer(&data, &frames, &flags))) {
        input->lost = true;
        break;
      }
      Fit(captured_, static_cast<std::size_t>(frames) * deviceChannels);
      // The flag means silence whatever the packet's bytes hold, so they are not decoded.
      if (flags & ca::kBufferFlagSilent) {
        std::fill(captured_.begin(), captured_.begin() + static_cast<std::ptrdiff_t>(frames) * deviceChannels, 0.0f);
      } else {
        DecodeFrames(data, frames, input->format, captured_.data());
      }
      // The packet's memory belongs to the stream until this call, so it is released only after
      // its samples have been copied to captured_.
      input->capture->ReleaseBuffer(frames);
      Fit(mapped_, static_cast<std::size_t>(frames) * nodeChannels);
      // Channels are mapped before resampling, so the input's resampler works on the node's
      // channel count, and outFrames below is divided by that same count.
      MapChannels(captured_.data(), deviceChannels, mapped_.data(), nodeChannels, frames);
      resampled_.clear();
      input->resampler.Process(mapped_.data(), frames, resampled_);
      const std::size_t outFrames = resampled_.size() / nodeChannels;
      for (const auto& [from, to] : connections_) {
        if (from != input) continue;
        for (auto* output : frameOutputs_) {
          if (output != to || output->closed) continue;
          if (output->Channels() == nodeChannels) {
            output->Push(resampled_.data(), outFrames);
          } else {
            // The target has its own channel count, so the block is mapped once more. nodeBlock_
            // is free to use here, as the mixing step refills it later in the quantum.
            Fit(nodeBlock_, outFrames * output->Channels());
            MapChannels(resampled_.data(), nodeChannels, nodeBlock_.data(), output->Channels(), outFrames);
            output->Push(nodeBlock_.data(), outFrames);
          }
        }
      }
    }
  }
}

}  // namespace platform::sim
