/*
 * Declares the nodes that move audio between application, graph and devices, each with an
 * interface side for the application and public members for the graph. Frame nodes buffer samples
 * in a FIFO with its own mutex, so handing over audio need not wait for a quantum. Device nodes
 * expose their stream objects directly and have no mutex, relying on the graph's processing lock.
 * A node does not keep its graph alive, so its methods must cope with the graph being gone.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/audiograph/AudioNode.h"
#include "platform/coreaudio/AudioClient.h"
#include "platform/coreaudio/CaptureService.h"
#include "platform/coreaudio/Event.h"
#include "platform/coreaudio/RenderService.h"
#include "platform/coreaudio/WaveFormat.h"
#include "platform/sim/audiograph/SimFloatFifo.h"
#include "platform/sim/audiograph/SimLinearResampler.h"

namespace platform::sim {

// A forward declaration is enough, as the nodes hold only weak pointers and the constructors are
// defined elsewhere.
class SimAudioGraph;

// The nodes of the virtual audio graph. Each keeps a weak link to its graph, which
// lists the nodes it processes and takes them off that list when they go. Their
// graph-side state is touched only under the graph's processing lock.

class SimFrameInputNode : public audiograph::AudioFrameInputNode {
 public:
  SimFrameInputNode(std::shared_ptr<SimAudioGraph> graph, audiograph::AudioEncodingProperties encoding);
  ~SimFrameInputNode() override;

  void AddOutgoingConnection(audiograph::AudioNode& destination) override;
  void Close() override;
  void AddFrame(const std::shared_ptr<audiograph::AudioFrame>& frame) override;
  audiograph::EventToken AddQuantumStarted(QuantumStartedHandler handler) override;
  void RemoveQuantumStarted(audiograph::EventToken token) override;

  // Graph side.
  std::uint32_t Channels() const { return encoding_.channelCount; }
  // Locks the queue itself, so the count may already be larger when the caller uses it if the
  // application is adding frames.
  std::size_t QueuedFrames();
  void Pop(float* out, std::size_t frames);  // silence where the queue runs short
  // Kept in the order of registration. Added and removed under the processing lock, and searched
  // by token.
  std::vector<std::pair<audiograph::EventToken, QuantumStartedHandler>> handlers;
  // For the graph side and Connect; AddFrame looks at `queueClosed_` instead.
  bool closed = false;

 private:
  std::weak_ptr<SimAudioGraph> graph_;
  // Constant after construction, so Channels() can read it without a lock.
  const audiograph::AudioEncodingProperties encoding_;
  // Guards `queue_` and `queueClosed_`.
  std::mutex queueMutex_;
  SimFloatFifo queue_;
  // Repeats `closed` under the queue's lock, so AddFrame can test it without taking the processing
  // lock.
  bool queueClosed_ = false;
};

class SimFrameOutputNode : public audiograph::AudioFrameOutputNode {
 public:
  SimFrameOutputNode(std::shared_ptr<SimAudioGraph> graph, audiograph::AudioEncodingProperties encoding);
  ~SimFrameOutputNode() override;

  void AddOutgoingConnection(audiograph::AudioNode& destination) override;
  void Close() override;
  std::shared_ptr<audiograph::AudioFrame> GetFrame() override;

  // Graph side.
  std::uint32_t Channels() const { return encoding_.channelCount; }
  // Does nothing once the node is closed.
  void Push(const float* data, std::size_t frames);
  void MarkClosed();    // under the graph's lock
  bool closed = false;  // written under both locks

 private:
  std::weak_ptr<SimAudioGraph> graph_;
  const audiograph::AudioEncodingProperties encoding_;
  // Guards `collected_` and `injected_`. When the processing lock is needed too, that one is taken
  // first.
  std::mutex mutex_;
  SimFloatFifo collected_;
  // Receives injected bytes in GetFrame; only used under `mutex_`.
  std::vector<std::uint8_t> injected_;
};

class SimDeviceOutputNode : public audiograph::AudioDeviceOutputNode {
 public:
  SimDeviceOutputNode(std::shared_ptr<SimAudioGraph> graph, std::shared_ptr<coreaudio::AudioClient> client,
                      std::shared_ptr<coreaudio::RenderService> render, std::shared_ptr<coreaudio::Event> event,
                      coreaudio::WaveFormat format, std::uint32_t bufferFrames);
  ~SimDeviceOutputNode() override;

  void AddOutgoingConnection(audiograph::AudioNode& destination) override;
  void Close() override;

  // Graph side.
  void Release();  // stops and lets go of the device stream
  // Null after Release, as is `render`, so graph code must not use either on a closed node.
  std::shared_ptr<coreaudio::AudioClient> client;
  std::shared_ptr<coreaudio::RenderService> render;
  // Not reset by Release, unlike the client and the service.
  std::shared_ptr<coreaudio::Event> event;
  const coreaudio::WaveFormat format;
  const std::uint32_t bufferFrames;
  bool closed = false;
  bool lost = false;  // the device failed; nothing more is played

 private:
  std::weak_ptr<SimAudioGraph> graph_;
};

// Holds two descriptions of the audio: `format` is what the device delivers and `encoding` what
// the graph wants, with the resampler between their sample rates.
class SimDeviceInputNode : public audiograph::AudioDeviceInputNode {
 public:
  SimDeviceInputNode(std::shared_ptr<SimAudioGraph> graph, std::shared_ptr<coreaudio::AudioClient> client,
                     std::shared_ptr<coreaudio::CaptureService> capture, std::shared_ptr<coreaudio::Event> event,
                     coreaudio::WaveFormat format, audiograph::AudioEncodingProperties encoding);
  ~SimDeviceInputNode() override;

  void AddOutgoingConnection(audiograph::AudioNode& destination) override;
  void Close() override;

  // Graph side.
  void Release();
  // The graph's channel count, which may differ from the device's in `format`.
  std::uint32_t Channels() const { return encoding.channelCount; }
  std::shared_ptr<coreaudio::AudioClient> client;
  std::shared_ptr<coreaudio::CaptureService> capture;
  std::shared_ptr<coreaudio::Event> event;
  const coreaudio::WaveFormat format;
  const audiograph::AudioEncodingProperties encoding;
  SimLinearResampler resampler;
  // Tells Release whether there is a running stream to stop.
  bool started = false;
  bool closed = false;
  bool lost = false;

 private:
  std::weak_ptr<SimAudioGraph> graph_;
};

}  // namespace platform::sim
