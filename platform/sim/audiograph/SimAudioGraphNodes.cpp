/*
 * Carries audio between an application and the virtual graph through float queues, and ties device
 * streams to the life of their nodes. AddFrame fills a queue that Pop empties; Push fills one that
 * GetFrame empties. Closing, connecting and handler changes take the graph's ProcessMutex, while
 * queue contents have a lock of their own. Where both are held, ProcessMutex comes first. A node
 * whose graph has gone can still be closed, but calls that need the graph raise the closed error.
 */
#include "platform/sim/audiograph/SimAudioGraphNodes.h"

#include <cstring>

#include "platform/audiograph/RuntimeError.h"
#include "platform/sim/audiograph/SimAudioGraph.h"

namespace platform::sim {

using audiograph::RuntimeError;

namespace {

// The casts go through unsigned because these values have the top bit set; as int32 they are
// negative.
constexpr std::int32_t kClosedCode = static_cast<std::int32_t>(0x80000013u);
constexpr std::int32_t kInvalidArgCode = static_cast<std::int32_t>(0x80070057u);
constexpr std::int32_t kIllegalCallCode = static_cast<std::int32_t>(0x8000000Eu);

// Raised both for a closed node and for a node whose graph no longer exists.
[[noreturn]] void ThrowClosed() { throw RuntimeError(kClosedCode, "The object has been closed."); }

// The returned strong reference keeps the graph, and so its mutex, alive for the whole call.
std::shared_ptr<SimAudioGraph> LockGraph(const std::weak_ptr<SimAudioGraph>& weak) {
  auto graph = weak.lock();
  if (!graph) ThrowClosed();
  return graph;
}

// Takes `node` off its graph's lists when it goes away.
template <class Node>
void ForgetNode(const std::weak_ptr<SimAudioGraph>& weak, Node* node) {
  // Called from destructors. ProcessMutex is not recursive, so the last reference to a node must
  // not be dropped by a thread already holding it while the graph lives.
  if (auto graph = weak.lock()) {
    std::lock_guard<std::mutex> lock(graph->ProcessMutex());
    graph->Forget(node);
  }
}

// `closed` comes by reference so that it is read after the lock is taken; a by-value copy would be
// made before and could miss a concurrent Close.
void Connect(const std::weak_ptr<SimAudioGraph>& weak, audiograph::AudioNode* from, audiograph::AudioNode& to,
             const bool& closed) {
  auto graph = LockGraph(weak);
  graph->Faults().Check(SimGraphOp::AddOutgoingConnection);
  std::lock_guard<std::mutex> lock(graph->ProcessMutex());
  graph->ThrowIfClosed();
  if (closed) ThrowClosed();  // the flag changes only under this lock
  graph->Connect(from, to);
}

// Runs a node's close under the graph's processing lock, so no quantum sees it
// half closed; with the graph gone there is nothing to lock out.
template <class CloseAction>
void CloseUnderGraphLock(const std::weak_ptr<SimAudioGraph>& weak, SimGraphOp op, CloseAction close) {
  // The fault check comes before the lock and the action, so a forced close error leaves the node
  // open and the close can be tried again.
  if (auto graph = weak.lock()) {
    graph->Faults().Check(op);
    std::lock_guard<std::mutex> lock(graph->ProcessMutex());
    close();
  } else {
    close();
  }
}

}  // namespace

// ---------------------------------------------------------------- frame input

SimFrameInputNode::SimFrameInputNode(std::shared_ptr<SimAudioGraph> graph, audiograph::AudioEncodingProperties encoding)
    : graph_(graph), encoding_(std::move(encoding)) {
  // Ten seconds of queued audio at most; an application far ahead of the graph loses the oldest.
  queue_.Configure(encoding_.channelCount, static_cast<std::size_t>(encoding_.sampleRate) * 10);
}

// Waits for a quantum in progress, so the graph cannot be using this raw pointer once the members
// are destroyed.
SimFrameInputNode::~SimFrameInputNode() { ForgetNode(graph_, this); }

void SimFrameInputNode::AddOutgoingConnection(audiograph::AudioNode& destination) {
  Connect(graph_, this, destination, closed);
}

// Works in two steps that never hold both locks: `closed` stops the graph side, then
// `queueClosed_` stops AddFrame. A forced error leaves before either flag changes.
void SimFrameInputNode::Close() {
  CloseUnderGraphLock(graph_, SimGraphOp::FrameInputNodeClose, [this] { closed = true; });
  std::lock_guard<std::mutex> lock(queueMutex_);
  queueClosed_ = true;
  queue_.Clear();
}

void SimFrameInputNode::AddFrame(const std::shared_ptr<audiograph::AudioFrame>& frame) {
  auto graph = LockGraph(graph_);
  graph->Faults().Check(SimGraphOp::FrameInputAddFrame);
  // The cast also yields null for a null frame, so both cases end in the invalid argument error.
  auto* simFrame = dynamic_cast<SimAudioFrame*>(frame.get());
  if (simFrame == nullptr) throw RuntimeError(kInvalidArgCode, "The parameter is incorrect.");
  if (simFrame->IsLocked()) throw RuntimeError(kIllegalCallCode, "A method was called at an unexpected time.");
  const std::size_t frameBytes = static_cast<std::size_t>(Channels()) * sizeof(float);
  // Integer division drops a trailing partial frame: with 2 channels a frame is 8 bytes, so 3844
  // bytes give 480 frames. Zero channels give 0 frames rather than a division by zero.
  const std::size_t frames = frameBytes == 0 ? 0 : simFrame->LengthBytes() / frameBytes;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Tested under the same lock as the push, so audio racing with Close is either cleared by it
    // or rejected here.
    if (queueClosed_) ThrowClosed();
    queue_.Push(simFrame->Samples(), frames);
  }
  // Reached only after a successful push; rejected frames are not counted.
  graph->CountFramesAdded(frames);
}

// Tokens come from the graph, and the handler list changes only between quanta because of the
// processing lock.
audiograph::EventToken SimFrameInputNode::AddQuantumStarted(QuantumStartedHandler handler) {
  auto graph = LockGraph(graph_);
  std::lock_guard<std::mutex> lock(graph->ProcessMutex());
  graph->ThrowIfClosed();
  const audiograph::EventToken token = graph->NextToken();
  handlers.emplace_back(token, std::move(handler));
  return token;
}

void SimFrameInputNode::RemoveQuantumStarted(audiograph::EventToken token) {
  QuantumStartedHandler removed;  // destroyed after the lock: it may own other nodes
  auto take = [&] {
    // Stops at the first match, as erase invalidates the iterator. An unknown token is ignored.
    for (auto it = handlers.begin(); it != handlers.end(); ++it) {
      if (it->first == token) {
        removed = std::move(it->second);
        handlers.erase(it);
        return;
      }
    }
  };
  if (auto graph = graph_.lock()) {
    graph->Faults().Check(SimGraphOp::FrameInputRevoke);
    std::lock_guard<std::mutex> lock(graph->ProcessMutex());
    take();
  } else {
    take();
  }
}

std::size_t SimFrameInputNode::QueuedFrames() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.Frames();
}

// Takes only the queue lock, so it can be called with ProcessMutex already held.
void SimFrameInputNode::Pop(float* out, std::size_t frames) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  queue_.Pop(out, frames);
}

// ---------------------------------------------------------------- frame output

SimFrameOutputNode::SimFrameOutputNode(std::shared_ptr<SimAudioGraph> graph,
                                       audiograph::AudioEncodingProperties encoding)
    : graph_(graph), encoding_(std::move(encoding)) {
  // An application that stops taking frames keeps only the latest two seconds.
  collected_.Configure(encoding_.channelCount, static_cast<std::size_t>(encoding_.sampleRate) * 2);
}

SimFrameOutputNode::~SimFrameOutputNode() { ForgetNode(graph_, this); }

void SimFrameOutputNode::AddOutgoingConnection(audiograph::AudioNode& destination) {
  Connect(graph_, this, destination, closed);
}

// Takes ProcessMutex before `mutex_`, the order MarkClosed also follows when its caller holds the
// graph's lock. Writing `closed` under both lets Connect read it under the first and GetFrame
// under the second.
void SimFrameOutputNode::Close() {
  auto graph = graph_.lock();
  if (graph) graph->Faults().Check(SimGraphOp::FrameOutputNodeClose);
  std::unique_lock<std::mutex> processLock;
  if (graph) processLock = std::unique_lock<std::mutex>(graph->ProcessMutex());
  std::lock_guard<std::mutex> lock(mutex_);
  closed = true;
  collected_.Clear();
}

// Hands over everything collected since the last call in one frame. Injected bytes take
// precedence, and the collected audio then stays queued for a later call.
std::shared_ptr<audiograph::AudioFrame> SimFrameOutputNode::GetFrame() {
  auto graph = LockGraph(graph_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed) ThrowClosed();
  if (graph->Faults().TakeCaptureBytes(injected_)) {
    const auto bytes = static_cast<std::uint32_t>(injected_.size());
    auto frame = graph->Frames().Acquire(bytes, bytes);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (bytes > 0) std::memcpy(frame->Bytes(), injected_.data(), bytes);
    return frame;
  }
  const std::size_t frames = collected_.Frames();
  // For example, 480 stereo frames need 480 * 2 * 4 = 3840 bytes; with nothing collected the
  // request is for 0 bytes.
  const auto bytes = static_cast<std::uint32_t>(frames * Channels() * sizeof(float));
  auto frame = graph->Frames().Acquire(bytes, bytes);
  collected_.Pop(frame->Samples(), frames);
  return frame;
}

// Close without the fault check or the processing lock, which the caller already holds; locking it
// again here would deadlock.
void SimFrameOutputNode::MarkClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed = true;
  collected_.Clear();
}

void SimFrameOutputNode::Push(const float* data, std::size_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Audio arriving after the close is dropped silently, so the cleared queue stays empty.
  if (!closed) collected_.Push(data, frames);
}

// ---------------------------------------------------------------- device output

SimDeviceOutputNode::SimDeviceOutputNode(std::shared_ptr<SimAudioGraph> graph,
                                         std::shared_ptr<coreaudio::AudioClient> client,
                                         std::shared_ptr<coreaudio::RenderService> render,
                                         std::shared_ptr<coreaudio::Event> event, coreaudio::WaveFormat format,
                                         std::uint32_t bufferFrames)
    : client(std::move(client)),
      render(std::move(render)),
      event(std::move(event)),
      format(format),
      bufferFrames(bufferFrames),
      graph_(graph) {}

SimDeviceOutputNode::~SimDeviceOutputNode() {
  // Leaves the graph's lists first, so no quantum can be using the stream when Release drops it.
  ForgetNode(graph_, this);
  Release();
}

void SimDeviceOutputNode::AddOutgoingConnection(audiograph::AudioNode& destination) {
  Connect(graph_, this, destination, closed);
}

void SimDeviceOutputNode::Close() {
  CloseUnderGraphLock(graph_, SimGraphOp::DeviceOutputNodeClose, [this] {
    closed = true;
    Release();
  });
}

void SimDeviceOutputNode::Release() {
  // Close and the destructor both end here; the null client makes the second call harmless. The
  // stream is stopped before its service is let go.
  if (client) client->Stop();
  render.reset();
  client.reset();
}

// ---------------------------------------------------------------- device input

SimDeviceInputNode::SimDeviceInputNode(std::shared_ptr<SimAudioGraph> graph,
                                       std::shared_ptr<coreaudio::AudioClient> client,
                                       std::shared_ptr<coreaudio::CaptureService> capture,
                                       std::shared_ptr<coreaudio::Event> event, coreaudio::WaveFormat format,
                                       audiograph::AudioEncodingProperties encoding)
    : client(std::move(client)),
      capture(std::move(capture)),
      event(std::move(event)),
      format(format),
      encoding(std::move(encoding)),
      graph_(graph) {
  // Reads the member through `this->`, since the parameter of the same name has been moved from.
  // Converts from the device's rate to the graph's.
  resampler.Configure(this->encoding.channelCount, format.samplesPerSec, this->encoding.sampleRate);
}

SimDeviceInputNode::~SimDeviceInputNode() {
  ForgetNode(graph_, this);
  Release();
}

void SimDeviceInputNode::AddOutgoingConnection(audiograph::AudioNode& destination) {
  Connect(graph_, this, destination, closed);
}

void SimDeviceInputNode::Close() {
  CloseUnderGraphLock(graph_, SimGraphOp::DeviceInputNodeClose, [this] {
    closed = true;
    Release();
  });
}

void SimDeviceInputNode::Release() {
  // Only a stream that was started is stopped. Clearing `started` and the client lets the
  // destructor repeat this after Close.
  if (client && started) client->Stop();
  started = false;
  capture.reset();
  client.reset();
}

}  // namespace platform::sim
