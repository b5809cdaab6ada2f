/*
 * Drives the runtime's audio graph and its nodes through their COM interfaces, turning failed
 * HRESULTs into exceptions. The graph creates the nodes, and the nodes are then joined with
 * ConnectTo. Quantum events travel from the runtime through a TypedHandler delegate to the
 * caller's handler. Graph and frame input nodes share one HandlerGate: Start opens it, while Stop,
 * Close and the graph's destructor close it and wait for running handlers. For that reason none of
 * those three may run inside a quantum handler. Frame output nodes draw their wrappers from a
 * shared frame pool.
 */
#include "platform/win32/audiograph/Win32AudioGraph.h"

#include "platform/audiograph/RuntimeError.h"
#include "platform/win32/audiograph/Win32AudioFrame.h"
#include "platform/win32/audiograph/WinRtRuntime.h"

namespace ag = platform::audiograph;

namespace platform::win32 {

// ---------------------------------------------------------------- runtime objects

ComPtr<abi::IAudioEncodingProperties> MakeEncoding(const ag::AudioEncodingProperties& encoding) {
  auto statics = GetActivationFactory<abi::IAudioEncodingPropertiesStatics>(abi::kAudioEncodingPropertiesClass);
  ComPtr<abi::IAudioEncodingProperties> properties;
  ThrowIfFailed(statics->CreatePcm(encoding.sampleRate, encoding.channelCount, encoding.bitsPerSample,
                                   properties.Put()),
                "AudioEncodingProperties.CreatePcm");
  // CreatePcm has already set the PCM subtype, so only another one needs writing. A float format,
  // for instance, keeps the rate, channel count and bit depth given above and has just its subtype
  // replaced.
  if (!encoding.subtype.empty() && encoding.subtype != ag::kSubtypePcm) {
    auto media = QueryAs<abi::IMediaEncodingProperties>(properties.Get(), "AudioEncodingProperties");
    HString subtype = HString::FromUtf8(encoding.subtype);
    ThrowIfFailed(media->put_Subtype(subtype.Get()), "AudioEncodingProperties.Subtype");
  }
  return properties;
}

// Turns a device id into the runtime's device object. The lookup is asynchronous in the runtime,
// but it is awaited here, so the calling thread is held until it ends.
ComPtr<abi::IDeviceInformation> DeviceFromId(const std::string& deviceId) {
  auto statics = GetActivationFactory<abi::IDeviceInformationStatics>(abi::kDeviceInformationClass);
  HString id = HString::FromUtf8(deviceId);
  ComPtr<abi::IAsyncOperation_DeviceInformation> operation;
  ThrowIfFailed(statics->CreateFromIdAsync(id.Get(), operation.Put()), "DeviceInformation.CreateFromIdAsync");
  return AwaitResult<abi::IDeviceInformation>(operation.Get(), "DeviceInformation.CreateFromIdAsync");
}

// ---------------------------------------------------------------- nodes

void NativeNode::ConnectTo(ag::AudioNode& destination) {
  // The cast tells only whether the node is one of this backend's; which graph it belongs to is
  // not checked here. The reference cannot be null, so a null target means another implementation.
  auto* target = dynamic_cast<NativeNode*>(&destination);
  if (target == nullptr) throw ag::RuntimeError(E_INVALIDARG, "AddOutgoingConnection: not a node of this graph");
  // The two ends need different interfaces: the source must be able to feed others, while the
  // destination need only be a node.
  auto input = QueryAs<abi::IAudioInputNode>(object_.Get(), "AddOutgoingConnection (IAudioInputNode)");
  auto node = QueryAs<abi::IAudioNode>(target->Object(), "AddOutgoingConnection (IAudioNode)");
  ThrowIfFailed(input->AddOutgoingConnection(node.Get()), "AudioInputNode.AddOutgoingConnection");
}

void NativeNode::CloseNative() {
  auto closable = QueryAs<abi::IClosable>(object_.Get(), "AudioNode (IClosable)");
  ThrowIfFailed(closable->Close(), "AudioNode.Close");
}

// The base class is initialised before node_, so node.Get() is read while the parameter still
// holds the pointer, and the move comes after. The input node's constructor relies on the same
// order.
Win32FrameOutputNode::Win32FrameOutputNode(ComPtr<abi::IAudioFrameOutputNode> node,
                                           std::shared_ptr<Win32AudioFramePool> frames)
    : NativeNode(AsInspectable(node.Get())), node_(std::move(node)), frames_(std::move(frames)) {}

std::shared_ptr<ag::AudioFrame> Win32FrameOutputNode::GetFrame() {
  ComPtr<abi::IAudioFrame> frame;
  ThrowIfFailed(node_->GetFrame(frame.Put()), "AudioFrameOutputNode.GetFrame");
  // The wrapper becomes reusable as soon as the caller drops its last shared_ptr, so a frame
  // should be held no longer than it is needed.
  return frames_->Acquire(std::move(frame));
}

Win32FrameInputNode::Win32FrameInputNode(ComPtr<abi::IAudioFrameInputNode> node, std::shared_ptr<HandlerGate> graphGate)
    : NativeNode(AsInspectable(node.Get())), node_(std::move(node)), graphGate_(std::move(graphGate)) {}

Win32FrameInputNode::~Win32FrameInputNode() {
  // The delegates capture this node by plain pointer, so their registrations must not outlive it.
  // Results are ignored because a destructor must not throw, and after Close there is normally
  // nothing left to take.
  for (auto& entry : handlers_.TakeAll()) node_->remove_QuantumStarted(entry.native);
}

void Win32FrameInputNode::Close() {
  // The runtime stops calling a closed node's handlers; ours stop first.
  for (auto& entry : handlers_.TakeAll()) node_->remove_QuantumStarted(entry.native);
  CloseNative();
}

void Win32FrameInputNode::AddFrame(const std::shared_ptr<ag::AudioFrame>& frame) {
  // Only a Win32AudioFrame carries a runtime frame to pass on; a null frame fails the cast too and
  // is refused in the same way.
  auto* native = dynamic_cast<Win32AudioFrame*>(frame.get());
  if (native == nullptr) throw ag::RuntimeError(E_INVALIDARG, "AudioFrameInputNode.AddFrame: not a runtime frame");
  ThrowIfFailed(node_->AddFrame(native->Native()), "AudioFrameInputNode.AddFrame");
}

ag::EventToken Win32FrameInputNode::AddQuantumStarted(QuantumStartedHandler handler) {
  auto delegate = FrameInputHandler::Create(
      [this, handler = std::move(handler)](abi::IAudioFrameInputNode*,
                                           abi::IFrameInputNodeQuantumStartedEventArgs* args) {
        INT32 required = 0;
        // Missing arguments, a failed read and a negative count all become 0, and the handler is
        // still called. Without the clamp, -1 would turn into 4294967295 samples in the unsigned
        // cast below.
        if (args == nullptr || FAILED(args->get_RequiredSamples(&required)) || required < 0) required = 0;
        ag::FrameInputNodeQuantumStartedEventArgs ours;
        ours.requiredSamples = static_cast<std::uint32_t>(required);
        handler(*this, ours);
      },
      graphGate_);
  // The runtime's token stays in the entry for the later revocation, and the caller gets the one
  // handlers_ issues. If registering fails, the throw comes before anything is recorded.
  EventRegistrationToken native{};
  ThrowIfFailed(node_->add_QuantumStarted(delegate.Get(), &native), "AudioFrameInputNode.QuantumStarted");
  return handlers_.Add(native, std::move(delegate));
}

void Win32FrameInputNode::RemoveQuantumStarted(ag::EventToken token) {
  Registrations<FrameInputHandler>::Entry entry;
  // A token that is not on record is ignored, so removing twice does no harm. The entry is taken
  // out before the runtime is asked, so the token is spent even if the revocation throws.
  if (!handlers_.Take(token, &entry)) return;
  ThrowIfFailed(node_->remove_QuantumStarted(entry.native), "AudioFrameInputNode.QuantumStarted revoke");
}

// ---------------------------------------------------------------- graph

Win32AudioGraph::Win32AudioGraph(ComPtr<abi::IAudioGraph> graph, std::shared_ptr<Win32AudioFramePool> frames)
    : graph_(std::move(graph)), frames_(std::move(frames)) {}

Win32AudioGraph::~Win32AudioGraph() {
  // Closing the gate first lets a running handler finish and turns later calls away before the
  // members they use are destroyed. Delegates share ownership of the gate, so a late call can
  // still test it after the graph is gone.
  gate_->Close();
  for (auto& entry : handlers_.TakeAll()) graph_->remove_QuantumStarted(entry.native);
}

std::future<ag::CreateAudioDeviceOutputNodeResult> Win32AudioGraph::CreateDeviceOutputNodeAsync() {
  return ReadyFuture<ag::CreateAudioDeviceOutputNodeResult>([&] {
    ComPtr<abi::IAsyncOperation_CreateAudioDeviceOutputNodeResult> operation;
    ThrowIfFailed(graph_->CreateDeviceOutputNodeAsync(operation.Put()), "AudioGraph.CreateDeviceOutputNodeAsync");
    auto created =
        AwaitResult<abi::ICreateAudioDeviceOutputNodeResult>(operation.Get(), "AudioGraph.CreateDeviceOutputNodeAsync");
    ag::CreateAudioDeviceOutputNodeResult result;
    // Starts as a failure, so that the variable never reads as success before the runtime has
    // filled it in.
    INT32 status = static_cast<INT32>(ag::AudioDeviceNodeCreationStatus::UnknownFailure);
    ThrowIfFailed(created->get_Status(&status), "CreateAudioDeviceOutputNodeResult.Status");
    result.status = static_cast<ag::AudioDeviceNodeCreationStatus>(status);
    // The extended error is optional detail: if the interface is absent or the read fails, the
    // result keeps its default and creation goes on.
    if (auto extended = TryQueryAs<abi::ICreateAudioDeviceOutputNodeResult2>(created.Get())) {
      HRESULT error = S_OK;
      if (SUCCEEDED(extended->get_ExtendedError(&error))) result.extendedError = error;
    }
    ComPtr<abi::IAudioDeviceOutputNode> node;
    // A refused device is reported through the status, not by an exception. The node pointer then
    // stays null, so callers must check before using it.
    if (SUCCEEDED(created->get_DeviceOutputNode(node.Put())) && node) {
      result.deviceOutputNode = std::make_shared<Win32DeviceOutputNode>(AsInspectable(node.Get()));
    }
    return result;
  });
}

std::shared_ptr<ag::AudioFrameInputNode> Win32AudioGraph::CreateFrameInputNode(
    const ag::AudioEncodingProperties& encoding) {
  auto properties = MakeEncoding(encoding);
  ComPtr<abi::IAudioFrameInputNode> node;
  ThrowIfFailed(graph_->CreateFrameInputNodeWithFormat(properties.Get(), node.Put()),
                "AudioGraph.CreateFrameInputNode");
  // Handing over the graph's gate makes stopping the graph silence this node's handlers as well as
  // its own.
  return std::make_shared<Win32FrameInputNode>(std::move(node), gate_);
}

std::future<ag::CreateAudioDeviceInputNodeResult> Win32AudioGraph::CreateDeviceInputNodeAsync(
    ag::MediaCategory category, const ag::AudioEncodingProperties& encoding, const ag::DeviceInformation& device) {
  // The lambda captures the parameters by reference, so it has to run before this method returns;
  // a deferred run would read dangling references.
  return ReadyFuture<ag::CreateAudioDeviceInputNodeResult>([&] {
    auto properties = MakeEncoding(encoding);
    // The device is looked up by id alone; the other fields of the caller's description play no
    // part. A failed lookup throws before node creation is requested.
    auto information = DeviceFromId(device.id);
    ComPtr<abi::IAsyncOperation_CreateAudioDeviceInputNodeResult> operation;
    ThrowIfFailed(graph_->CreateDeviceInputNodeWithFormatOnDeviceAsync(static_cast<INT32>(category), properties.Get(),
                                                                       information.Get(), operation.Put()),
                  "AudioGraph.CreateDeviceInputNodeAsync");
    auto created =
        AwaitResult<abi::ICreateAudioDeviceInputNodeResult>(operation.Get(), "AudioGraph.CreateDeviceInputNodeAsync");
    ag::CreateAudioDeviceInputNodeResult result;
    INT32 status = static_cast<INT32>(ag::AudioDeviceNodeCreationStatus::UnknownFailure);
    ThrowIfFailed(created->get_Status(&status), "CreateAudioDeviceInputNodeResult.Status");
    result.status = static_cast<ag::AudioDeviceNodeCreationStatus>(status);
    if (auto extended = TryQueryAs<abi::ICreateAudioDeviceInputNodeResult2>(created.Get())) {
      HRESULT error = S_OK;
      if (SUCCEEDED(extended->get_ExtendedError(&error))) result.extendedError = error;
    }
    ComPtr<abi::IAudioDeviceInputNode> node;
    // As with the output node, an absent node leaves the pointer null and the status tells why.
    if (SUCCEEDED(created->get_DeviceInputNode(node.Put())) && node) {
      result.deviceInputNode = std::make_shared<Win32DeviceInputNode>(AsInspectable(node.Get()));
    }
    return result;
  });
}

std::shared_ptr<ag::AudioFrameOutputNode> Win32AudioGraph::CreateFrameOutputNode(
    const ag::AudioEncodingProperties& encoding) {
  auto properties = MakeEncoding(encoding);
  ComPtr<abi::IAudioFrameOutputNode> node;
  ThrowIfFailed(graph_->CreateFrameOutputNodeWithFormat(properties.Get(), node.Put()),
                "AudioGraph.CreateFrameOutputNode");
  // The pool is shared with the graph, so wrappers released by one output node can serve another.
  return std::make_shared<Win32FrameOutputNode>(std::move(node), frames_);
}

ag::EventToken Win32AudioGraph::AddQuantumStarted(QuantumStartedHandler handler) {
  // The runtime's sender is ignored and the handler gets this object instead. The plain pointer is
  // usable because the destructor closes the gate before the graph goes away.
  auto delegate =
      GraphHandler::Create([this, handler = std::move(handler)](abi::IAudioGraph*, ::IInspectable*) { handler(*this); },
                           gate_);
  EventRegistrationToken native{};
  ThrowIfFailed(graph_->add_QuantumStarted(delegate.Get(), &native), "AudioGraph.QuantumStarted");
  return handlers_.Add(native, std::move(delegate));
}

void Win32AudioGraph::RemoveQuantumStarted(ag::EventToken token) {
  Registrations<GraphHandler>::Entry entry;
  if (!handlers_.Take(token, &entry)) return;
  ThrowIfFailed(graph_->remove_QuantumStarted(entry.native), "AudioGraph.QuantumStarted revoke");
}

void Win32AudioGraph::Start() {
  // Opened before the runtime starts, since the first quantum may arrive before Start returns and
  // a closed gate would drop it.
  gate_->Open();
  ThrowIfFailed(graph_->Start(), "AudioGraph.Start");
}

void Win32AudioGraph::Stop() {
  // The result is kept rather than thrown at once, because the gate must close even when the
  // runtime reports a failure.
  const HRESULT hr = graph_->Stop();
  // Whether or not the runtime stopped, our handlers stop here: a call already running
  // finishes first, later ones return at once.
  gate_->Close();
  ThrowIfFailed(hr, "AudioGraph.Stop");
}

std::uint32_t Win32AudioGraph::SamplesPerQuantum() {
  INT32 samples = 0;
  ThrowIfFailed(graph_->get_SamplesPerQuantum(&samples), "AudioGraph.SamplesPerQuantum");
  // The runtime's count is signed and ours is not: 480 is returned as it is, while a negative
  // value becomes 0 instead of a huge number. LatencyInSamples follows the same rule.
  return samples > 0 ? static_cast<std::uint32_t>(samples) : 0;
}

std::uint32_t Win32AudioGraph::LatencyInSamples() {
  INT32 samples = 0;
  ThrowIfFailed(graph_->get_LatencyInSamples(&samples), "AudioGraph.LatencyInSamples");
  return samples > 0 ? static_cast<std::uint32_t>(samples) : 0;
}

void Win32AudioGraph::Close() {
  // Handlers are shut out before the runtime graph closes, so none is still using it. The
  // registrations themselves stay on record until the destructor revokes them.
  gate_->Close();
  auto closable = QueryAs<abi::IClosable>(graph_.Get(), "AudioGraph (IClosable)");
  ThrowIfFailed(closable->Close(), "AudioGraph.Close");
}

}  // namespace platform::win32
