/*
 * Puts the Windows Runtime audio graph and its nodes behind the neutral audiograph interfaces. A
 * graph object makes the nodes, and each node class joins its neutral interface to NativeNode,
 * which holds the runtime object and gives the classes one shared way to connect and close.
 * Quantum callbacks are runtime delegates recorded in Registrations, where the token given to
 * callers is paired with the one the runtime issued. Frame input nodes share the graph's handler
 * gate, and frame output nodes take a shared frame pool.
 */
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/audiograph/AudioGraph.h"
#include "platform/audiograph/AudioNode.h"
#include "platform/win32/ComPtr.h"
#include "platform/win32/audiograph/HandlerGate.h"
#include "platform/win32/audiograph/TypedHandler.h"
#include "platform/win32/audiograph/WinRtAbi.h"

namespace platform::win32 {

// Runtime objects made from our records (backend thread only).
ComPtr<abi::IAudioEncodingProperties> MakeEncoding(const audiograph::AudioEncodingProperties& encoding);
// The neutral device record carries the id and not the runtime object, so the object is looked up
// again when a runtime call needs one.
ComPtr<abi::IDeviceInformation> DeviceFromId(const std::string& deviceId);

// The runtime node behind one of our nodes.
class NativeNode {
 public:
  // Takes over the caller's reference by moving it. The pointer is kept as IInspectable, so a more
  // specific interface has to be queried from it before use.
  explicit NativeNode(ComPtr<::IInspectable> object) : object_(std::move(object)) {}
  // Destruction here only drops the reference; it does not call CloseNative.
  virtual ~NativeNode() = default;
  ::IInspectable* Object() const { return object_.Get(); }

 protected:
  void ConnectTo(audiograph::AudioNode& destination);
  void CloseNative();

 private:
  ComPtr<::IInspectable> object_;
};

// Adds no state of its own: the constructor comes from NativeNode, so the node is built straight
// from a runtime object.
class Win32DeviceOutputNode : public audiograph::AudioDeviceOutputNode, public NativeNode {
 public:
  using NativeNode::NativeNode;
  void AddOutgoingConnection(audiograph::AudioNode& destination) override { ConnectTo(destination); }
  void Close() override { CloseNative(); }
};

class Win32DeviceInputNode : public audiograph::AudioDeviceInputNode, public NativeNode {
 public:
  using NativeNode::NativeNode;
  void AddOutgoingConnection(audiograph::AudioNode& destination) override { ConnectTo(destination); }
  void Close() override { CloseNative(); }
};

class Win32AudioFramePool;

class Win32FrameOutputNode : public audiograph::AudioFrameOutputNode, public NativeNode {
 public:
  Win32FrameOutputNode(ComPtr<abi::IAudioFrameOutputNode> node, std::shared_ptr<Win32AudioFramePool> frames);
  void AddOutgoingConnection(audiograph::AudioNode& destination) override { ConnectTo(destination); }
  void Close() override { CloseNative(); }
  std::shared_ptr<audiograph::AudioFrame> GetFrame() override;

 private:
  // A typed reference beside the untyped one in NativeNode, so GetFrame can be called on it
  // without a query.
  ComPtr<abi::IAudioFrameOutputNode> node_;
  // Shared ownership keeps the pool alive while this node exists, even if the graph that supplied
  // it is gone.
  std::shared_ptr<Win32AudioFramePool> frames_;
};

using FrameInputHandler = TypedHandler<abi::IFrameInputNodeQuantumStartedHandler, abi::IAudioFrameInputNode,
                                       abi::IFrameInputNodeQuantumStartedEventArgs>;
using GraphHandler = TypedHandler<abi::IGraphQuantumStartedHandler, abi::IAudioGraph, ::IInspectable>;

// Registrations of one event: our token, the runtime's token and our delegate. Removing one
// detaches the delegate first, so its callback has finished and never runs again.
template <class Handler>
class Registrations {
 public:
  // Both tokens are needed: callers know only ours, while the runtime's remove method accepts only
  // its own. The handler reference keeps the delegate alive for Detach even if the runtime has
  // dropped its reference.
  struct Entry {
    audiograph::EventToken token;
    EventRegistrationToken native;
    ComPtr<Handler> handler;
  };
  // Needs the runtime's token, so the delegate must be registered with the runtime before it is
  // recorded here. The counter is raised before use: the first call returns 1, the second 2, and
  // removing an entry does not free its number.
  audiograph::EventToken Add(EventRegistrationToken native, ComPtr<Handler> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({++last_, native, std::move(handler)});
    return last_;
  }
  // Detaches and hands back the entry, or nothing when the token is unknown.
  bool Take(audiograph::EventToken token, Entry* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->token != token) continue;
      *out = std::move(*it);
      // Erasing invalidates the iterator, which does no harm because the function returns before
      // the loop could advance it.
      entries_.erase(it);
      // The entry now lives in out, so the delegate is reached through it. The runtime still has
      // its registration; the caller ends that with out->native.
      out->handler->Detach();
      return true;
    }
    return false;
  }
  // The entries are handed back because their native tokens are still needed to unregister from
  // the runtime.
  std::vector<Entry> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> all = std::move(entries_);
    // A moved-from vector has unspecified contents, so it is cleared to make a second call return
    // nothing.
    entries_.clear();
    for (auto& entry : all) entry.handler->Detach();
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
  audiograph::EventToken last_ = 0;
};

class Win32FrameInputNode : public audiograph::AudioFrameInputNode, public NativeNode {
 public:
  Win32FrameInputNode(ComPtr<abi::IAudioFrameInputNode> node, std::shared_ptr<HandlerGate> graphGate);
  ~Win32FrameInputNode() override;
  void AddOutgoingConnection(audiograph::AudioNode& destination) override { ConnectTo(destination); }
  void Close() override;
  void AddFrame(const std::shared_ptr<audiograph::AudioFrame>& frame) override;
  audiograph::EventToken AddQuantumStarted(QuantumStartedHandler handler) override;
  void RemoveQuantumStarted(audiograph::EventToken token) override;

 private:
  ComPtr<abi::IAudioFrameInputNode> node_;
  // Shared with the graph, so the gate still exists for this node's handlers if the node outlives
  // the graph object.
  std::shared_ptr<HandlerGate> graphGate_;
  Registrations<FrameInputHandler> handlers_;
};

// An AudioGraph of the runtime. Every handler of the graph and of its frame input nodes
// passes the graph's gate, which Stop closes: no handler runs after Stop returns.
class Win32AudioGraph : public audiograph::AudioGraph {
 public:
  Win32AudioGraph(ComPtr<abi::IAudioGraph> graph, std::shared_ptr<Win32AudioFramePool> frames);
  ~Win32AudioGraph() override;

  std::future<audiograph::CreateAudioDeviceOutputNodeResult> CreateDeviceOutputNodeAsync() override;
  std::shared_ptr<audiograph::AudioFrameInputNode> CreateFrameInputNode(
      const audiograph::AudioEncodingProperties& encoding) override;
  std::future<audiograph::CreateAudioDeviceInputNodeResult> CreateDeviceInputNodeAsync(
      audiograph::MediaCategory category, const audiograph::AudioEncodingProperties& encoding,
      const audiograph::DeviceInformation& device) override;
  std::shared_ptr<audiograph::AudioFrameOutputNode> CreateFrameOutputNode(
      const audiograph::AudioEncodingProperties& encoding) override;
  audiograph::EventToken AddQuantumStarted(QuantumStartedHandler handler) override;
  void RemoveQuantumStarted(audiograph::EventToken token) override;
  void Start() override;
  void Stop() override;
  std::uint32_t SamplesPerQuantum() override;
  std::uint32_t LatencyInSamples() override;
  void Close() override;

 private:
  ComPtr<abi::IAudioGraph> graph_;
  std::shared_ptr<Win32AudioFramePool> frames_;
  // Made before the constructor body runs, so it exists before the first handler or frame input
  // node needs it.
  std::shared_ptr<HandlerGate> gate_ = std::make_shared<HandlerGate>();
  Registrations<GraphHandler> handlers_;
};

// A future that is ready at once with fn's value, or with the exception fn raised.
template <class T, class Fn>
std::future<T> ReadyFuture(Fn&& fn) {
  // fn runs on the calling thread before this function returns, so the caller blocks for as long
  // as fn takes and get() does not wait afterwards.
  std::promise<T> promise;
  try {
    promise.set_value(fn());
  } catch (...) {
    // When fn throws, set_value has not been entered, so the promise can still take the exception.
    // It is rethrown by get(), not here.
    promise.set_exception(std::current_exception());
  }
  return promise.get_future();
}

}  // namespace platform::win32
