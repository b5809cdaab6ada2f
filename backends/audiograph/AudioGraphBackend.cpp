/*
 * Plays and records through one Windows AudioGraph, asking Core Audio for the default device, the
 * hidden-hardware test and friendly names. Listing, opening and closing arrive from
 * ThreadedBackend on the backend thread. Playback runs from the engine's render callback through a
 * frame input node to the device output node; capture runs from a device input node through a
 * frame output node to the capture callback. The quantum handlers run on the graph's audio thread
 * and read channel counts and a capture flag kept in the owner, so these are set before the graph
 * starts. The thread's apartment is initialized first and uninitialized last, after the graph
 * objects are released.
 */
#include "backends/audiograph/AudioGraphBackend.h"

#include <cstring>
#include <optional>
#include <string>

#include "backends/HiddenEndpoints.h"
#include "backends/NormalizeDeviceId.h"
#include "base/Log.h"
#include "base/RealtimeLog.h"
#include "platform/audiograph/RuntimeError.h"
#include "platform/coreaudio/Status.h"

namespace ag = platform::audiograph;
namespace ca = platform::coreaudio;

namespace {

// The quantum handlers run on the graph's audio thread: their warnings are posted as
// records and written by the log thread. `label` must be a string literal.
void WarnFromQuantum(const char* label, std::string_view what) {
  RealtimeLogRecord record;
  record.level = LogLevel::Warn;
  record.format = &RealtimeLogRecord::LabelAndText;
  record.label = label;
  record.SetText(what);
  PostRealtimeLog(record);
}

constexpr const char* kPrefix = "AudioGraphBackend: ";

std::string DirectionName(ca::Direction direction) { return direction == ca::Direction::Render ? "render" : "capture"; }

std::string Hex(std::int32_t status) { return ca::StatusHex(status); }

// Runs one guarded step: a failure is logged at WARN with `what` and does not stop the caller.
template <class Fn>
void Guarded(const std::string& what, Fn&& fn) {
  // RuntimeError has its own branch because its text comes from message(). An exception of neither
  // type passes through to the caller.
  try {
    fn();
  } catch (const ag::RuntimeError& e) {
    Log(LogLevel::Warn, kPrefix + what + e.message());
  } catch (const std::exception& e) {
    Log(LogLevel::Warn, kPrefix + what + e.what());
  }
}

}  // namespace

// The graph objects and everything done to them on the backend thread.
class AudioGraphBackend::Impl {
 public:
  // Keeps a plain reference to the backend that owns this object through impl_, so the reference
  // stays valid for the Impl's whole life.
  Impl(AudioGraphBackend& owner, std::shared_ptr<ag::AudioGraphSystem> graphs,
       std::shared_ptr<ca::CoreAudioSystem> coreAudio)
      : owner_(owner), graphs_(std::move(graphs)), coreAudio_(std::move(coreAudio)) {}

  ag::AudioGraphSystem& Graphs() { return *graphs_; }
  // Lets StopOnThread hold the graph system beyond the Impl, because the apartment is
  // uninitialized only after the Impl is destroyed.
  std::shared_ptr<ag::AudioGraphSystem> GraphsPtr() const { return graphs_; }

  std::vector<AudioDeviceInfo> EnumerateDevices(ca::Direction direction);
  OpenAudioResult DoOpen(const OpenAudioConfig& config);
  void CloseStream();
  void ReleaseAll();

 private:
  // Empty when no listed device matches. A failing search throws instead, so DoOpen can tell "not
  // found" from "could not look".
  std::optional<ag::DeviceInformation> FindDevice(ca::Direction direction, const std::string& deviceId);
  std::vector<ag::DeviceInformation> FindAll(ca::Direction direction);
  void Teardown();
  void OnRenderQuantumStarted(ag::AudioFrameInputNode& sender, const ag::FrameInputNodeQuantumStartedEventArgs& args);
  void OnCaptureQuantumStarted(ag::AudioFrameOutputNode& output);

  // Core Audio lookups; each uses its own enumerator and yields an empty answer on failure.
  std::string DefaultEndpointId(ca::Direction direction);
  bool IsHidden(const std::string& endpointId);
  std::string FriendlyName(const std::string& endpointId);

  // The open flags, channel counts and latency live in the owner, not here: Latency() reads them
  // without touching impl_, which is null after a failed start or a stop.
  AudioGraphBackend& owner_;
  std::shared_ptr<ag::AudioGraphSystem> graphs_;
  std::shared_ptr<ca::CoreAudioSystem> coreAudio_;

  // The graph and its nodes are null while no stream is open. The two capture nodes also stay null
  // for a playback-only stream.
  std::shared_ptr<ag::AudioGraph> graph_;
  std::shared_ptr<ag::AudioFrameInputNode> frameInputNode_;
  std::shared_ptr<ag::AudioDeviceOutputNode> deviceOutputNode_;
  std::shared_ptr<ag::AudioDeviceInputNode> deviceInputNode_;
  std::shared_ptr<ag::AudioFrameOutputNode> frameOutputNode_;
  ag::EventToken renderToken_ = 0;   // frame input node QuantumStarted
  // Capture hangs on the graph's own event because a frame output node has no QuantumStarted
  // event, unlike a frame input node.
  ag::EventToken captureToken_ = 0;  // graph QuantumStarted
};

// ---------------------------------------------------------------- Core Audio lookups

std::string AudioGraphBackend::Impl::DefaultEndpointId(ca::Direction direction) {
  // A failure at any step gives an empty id, and EnumerateDevices then marks no device as the
  // default.
  std::shared_ptr<ca::DeviceEnumerator> enumerator;
  std::shared_ptr<ca::Endpoint> endpoint;
  std::string id;
  if (ca::Failed(coreAudio_->CreateDeviceEnumerator(&enumerator)) || !enumerator) return {};
  // Only the console role counts as the default; a different default for communications is not
  // looked at.
  if (ca::Failed(enumerator->GetDefaultEndpoint(direction, ca::Role::Console, &endpoint)) || !endpoint) return {};
  if (ca::Failed(endpoint->GetId(&id))) return {};
  return id;
}

// A failed lookup answers false, so a device that cannot be examined stays in the list instead of
// vanishing from it.
bool AudioGraphBackend::Impl::IsHidden(const std::string& endpointId) {
  std::shared_ptr<ca::DeviceEnumerator> enumerator;
  std::shared_ptr<ca::Endpoint> endpoint;
  if (ca::Failed(coreAudio_->CreateDeviceEnumerator(&enumerator)) || !enumerator) return false;
  if (ca::Failed(enumerator->GetEndpoint(endpointId, &endpoint)) || !endpoint) return false;
  return IsHiddenEndpoint(*endpoint);
}

// An empty answer makes EnumerateDevices fall back to the name that came with the AudioGraph
// device.
std::string AudioGraphBackend::Impl::FriendlyName(const std::string& endpointId) {
  std::shared_ptr<ca::DeviceEnumerator> enumerator;
  std::shared_ptr<ca::Endpoint> endpoint;
  std::string name;
  if (ca::Failed(coreAudio_->CreateDeviceEnumerator(&enumerator)) || !enumerator) return {};
  if (ca::Failed(enumerator->GetEndpoint(endpointId, &endpoint)) || !endpoint) return {};
  if (ca::Failed(endpoint->GetFriendlyName(&name))) return {};
  return name;
}

// ---------------------------------------------------------------- enumeration

std::vector<ag::DeviceInformation> AudioGraphBackend::Impl::FindAll(ca::Direction direction) {
  const std::string selector =
      direction == ca::Direction::Render ? graphs_->GetAudioRenderSelector() : graphs_->GetAudioCaptureSelector();
  // Blocks the backend thread until the search ends. A RuntimeError from it is handled by the
  // callers: EnumerateDevices logs it, DoOpen turns it into a failed open.
  return graphs_->FindAllAsync(selector).get();
}

std::vector<AudioDeviceInfo> AudioGraphBackend::Impl::EnumerateDevices(ca::Direction direction) {
  // Declared outside the try block, so when a runtime error interrupts the loop the devices
  // gathered so far are still returned.
  std::vector<AudioDeviceInfo> devices;
  try {
    const std::string defaultId = DefaultEndpointId(direction);
    for (const auto& item : FindAll(direction)) {
      // AudioGraph may name a device by its interface path while Core Audio uses the endpoint id.
      // "\\?\SWD#MMDEVAPI#{endpoint id}#{...}" becomes "{endpoint id}", which the hidden test, the
      // name lookup and the comparison with the default all need.
      const std::string deviceId = NormalizeDeviceId(item.id);
      if (IsHidden(deviceId)) continue;
      std::string name = FriendlyName(deviceId);
      if (name.empty()) name = item.name;
      devices.push_back({deviceId, name, !defaultId.empty() && deviceId == defaultId, DirectionName(direction)});
    }
  } catch (const ag::RuntimeError& e) {
    Log(LogLevel::Warn, std::string(kPrefix) + "device enumeration failed: " + e.message());
  }
  return devices;
}

std::optional<ag::DeviceInformation> AudioGraphBackend::Impl::FindDevice(ca::Direction direction,
                                                                         const std::string& deviceId) {
  // Both sides are normalized, so a request may carry either the full interface path or the bare
  // endpoint id. The first match wins.
  const std::string wanted = NormalizeDeviceId(deviceId);
  for (auto& item : FindAll(direction)) {
    if (NormalizeDeviceId(item.id) == wanted) return item;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- open

OpenAudioResult AudioGraphBackend::Impl::DoOpen(const OpenAudioConfig& config) {
  // A negative value means "unknown" and makes Latency() leave the render figure out. Resetting it
  // here keeps an earlier stream's figure from surviving into this open.
  owner_.renderLatencyMs_ = -1.0;
  // Teardown, then the failure: every failure once graph objects may exist.
  auto failAfterGraph = [this](ErrorCode code, const std::string& message) {
    Teardown();
    owner_.open_ = false;
    owner_.captureOpen_ = false;
    return owner_.Fail(code, message);
  };

  try {
    const auto renderDevice = FindDevice(ca::Direction::Render, config.renderDeviceId);
    if (!renderDevice) {
      // Fails without a teardown, since no graph object has been stored yet.
      return owner_.Fail(ErrorCode::DeviceNotFound, "No playback device with deviceId " + config.renderDeviceId + ".");
    }

    // The properties start as 32-bit PCM, and the subtype then turns them into 32-bit float. The
    // size of 32 must match sizeof(float), from which the handlers compute their byte counts.
    auto encoding = ag::AudioEncodingProperties::CreatePcm(config.sampleRate, config.renderChannels, 32);
    encoding.subtype = ag::kSubtypeFloat;

    ag::AudioGraphSettings settings;
    settings.audioRenderCategory = ag::AudioRenderCategory::Media;
    // The system picks the quantum size in this mode, so the real size is read back from the graph
    // once it runs.
    settings.quantumSizeSelectionMode = ag::QuantumSizeSelectionMode::LowestLatency;
    settings.encodingProperties = encoding;
    // The device is bound to the graph here, which is why CreateDeviceOutputNodeAsync below takes
    // no device argument.
    settings.primaryRenderDevice = *renderDevice;
    ag::CreateAudioGraphResult created = graphs_->CreateAsync(settings).get();
    if (created.status != ag::AudioGraphCreationStatus::Success || !created.graph) {
      return owner_.Fail(ErrorCode::InternalError, "AudioGraph::CreateAsync failed (status=" +
                                                       std::to_string(static_cast<std::int32_t>(created.status)) +
                                                       ", hr=0x" + Hex(created.extendedError) + ").");
    }
    // From here on the members hold live objects, so every failure has to go through Teardown, or
    // the next open would find leftovers.
    graph_ = std::move(created.graph);

    ag::CreateAudioDeviceOutputNodeResult output = graph_->CreateDeviceOutputNodeAsync().get();
    if (output.status != ag::AudioDeviceNodeCreationStatus::Success || !output.deviceOutputNode) {
      return failAfterGraph(ErrorCode::DeviceNotFound, "CreateDeviceOutputNodeAsync failed for that deviceId.");
    }
    deviceOutputNode_ = std::move(output.deviceOutputNode);

    frameInputNode_ = graph_->CreateFrameInputNode(encoding);
    frameInputNode_->AddOutgoingConnection(*deviceOutputNode_);
    // The handler captures this Impl, so the token is kept for Teardown to revoke it before the
    // Impl can go away.
    renderToken_ = frameInputNode_->AddQuantumStarted([this](ag::AudioFrameInputNode& sender,
                                                             const ag::FrameInputNodeQuantumStartedEventArgs& args) {
      OnRenderQuantumStarted(sender, args);
    });

    const bool withCapture = config.captureDeviceId.has_value();
    if (withCapture) {
      // The capture device is looked up only after the playback half is built; if it is missing
      // the whole open fails, and the playback nodes are torn down too.
      const auto captureDevice = FindDevice(ca::Direction::Capture, *config.captureDeviceId);
      if (!captureDevice) {
        return failAfterGraph(ErrorCode::DeviceNotFound,
                              "No capture device with deviceId " + *config.captureDeviceId + ".");
      }
      auto captureEncoding = ag::AudioEncodingProperties::CreatePcm(config.sampleRate, config.captureChannels, 32);
      captureEncoding.subtype = ag::kSubtypeFloat;
      ag::CreateAudioDeviceInputNodeResult input =
          graph_->CreateDeviceInputNodeAsync(ag::MediaCategory::Media, captureEncoding, *captureDevice).get();
      if (input.status != ag::AudioDeviceNodeCreationStatus::Success || !input.deviceInputNode) {
        return failAfterGraph(ErrorCode::DeviceNotFound, "CreateDeviceInputNodeAsync failed for that deviceId.");
      }
      deviceInputNode_ = std::move(input.deviceInputNode);
      frameOutputNode_ = graph_->CreateFrameOutputNode(captureEncoding);
      deviceInputNode_->AddOutgoingConnection(*frameOutputNode_);
      // The handler keeps its own reference to the node it reads from.
      captureToken_ = graph_->AddQuantumStarted([this, node = frameOutputNode_](ag::AudioGraph&) {
        OnCaptureQuantumStarted(*node);
      });
    }

    // These three fields come before Start(): handlers can run as soon as the graph starts, and
    // they take the frame size from the channel counts. The capture handler also returns at once
    // while captureOpen_ is false.
    owner_.renderChannels_ = config.renderChannels;
    owner_.captureChannels_ = withCapture ? config.captureChannels : 0;
    owner_.captureOpen_ = withCapture;
    graph_->Start();
    // Set only once Start() has returned. If Start() throws, the catch blocks tear the graph down
    // and the stream never counts as open.
    owner_.open_ = true;
    const std::uint32_t samplesPerQuantum = graph_->SamplesPerQuantum();
    // Read once: the graph's latency does not change while it runs. A graph that cannot
    // tell still plays; the engine then reports its quantum instead.
    Guarded("AudioGraph.LatencyInSamples failed: ",
            [&] { owner_.renderLatencyMs_ = graph_->LatencyInSamples() * 1000.0 / config.sampleRate; });

    std::string line = std::string(kPrefix) + "device opened at " + std::to_string(config.sampleRate) + "Hz float, " +
                       std::to_string(config.renderChannels) + "ch playback";
    if (withCapture) line += ", " + std::to_string(config.captureChannels) + "ch capture";
    line += ", samplesPerQuantum=" + std::to_string(samplesPerQuantum);
    Log(LogLevel::Info, line);

    OpenAudioResult result;
    result.ok = true;
    // The requested rate and channel count are reported as the actual ones, because the frame
    // nodes were created with exactly that encoding.
    result.renderFormat = DeviceFormat{config.sampleRate, config.renderChannels, 32, true, 32};
    result.bufferFrameCount = samplesPerQuantum;
    // For example, a quantum of 480 samples at 48000 Hz is 480 * 1000 / 48000 = 10 ms.
    result.devicePeriodMs = samplesPerQuantum * 1000.0 / config.sampleRate;
    if (withCapture) {
      result.captureOpen = true;
      result.captureFormat = DeviceFormat{config.sampleRate, config.captureChannels, 32, true, 32};
    }
    return result;
  } catch (const ag::RuntimeError& e) {
    // Also reached when a device search or CreateAsync throws before any graph is stored; Teardown
    // skips null members, so that case is covered.
    return failAfterGraph(ErrorCode::InternalError, "AudioGraph error (hr=0x" + Hex(e.code()) + "): " + e.message());
  } catch (...) {
    // Not a runtime error: the command's guard reports it, but no half-built graph may stay.
    Teardown();
    owner_.open_ = false;
    owner_.captureOpen_ = false;
    throw;
  }
}

// ---------------------------------------------------------------- quantum handlers

void AudioGraphBackend::Impl::OnRenderQuantumStarted(ag::AudioFrameInputNode& sender,
                                                     const ag::FrameInputNodeQuantumStartedEventArgs& args) {
  try {
    std::uint32_t frames = args.requiredSamples;
    // Nothing is wanted for this quantum, so neither a frame is created nor the engine asked for
    // audio.
    if (frames == 0) return;
    const auto callback = owner_.Callbacks().Render();
    const std::size_t frameBytes = static_cast<std::size_t>(owner_.renderChannels_.load()) * sizeof(float);
    // With 2 channels a frame takes 2 * 4 = 8 bytes, so 480 frames need 3840 bytes.
    std::size_t bytes = frames * frameBytes;
    std::shared_ptr<ag::AudioFrame> frame = graphs_->CreateAudioFrame(static_cast<std::uint32_t>(bytes));
    {
      ag::AudioBuffer buffer = frame->LockBuffer(ag::AudioBufferAccessMode::Write);
      ag::AudioBufferReference reference = buffer.CreateReference();
      std::uint8_t* data = nullptr;
      std::uint32_t capacity = 0;
      reference.GetBuffer(&data, &capacity);
      if (capacity < bytes) {  // never hand the engine more room than the frame has
        // The division rounds down to whole frames: a capacity of 3004 bytes at 8 bytes per frame
        // gives 375 frames, and bytes becomes 3000.
        frames = static_cast<std::uint32_t>(capacity / frameBytes);
        bytes = frames * frameBytes;
      }
      if (callback && *callback) {
        (*callback)(data, frames, bytes);
      } else if (bytes > 0) {
        // Without a callback the quantum is filled with zero bytes, which are 0.0f samples and so
        // silence, instead of whatever the new buffer held.
        std::memset(data, 0, bytes);
      }
      // The reference and the buffer are closed before AddFrame, so the frame is no longer locked
      // for writing when the node receives it.
      reference.Close();
      buffer.Close();
    }
    // Reached only when filling succeeded; after an exception no frame is queued for this quantum
    // and a warning is posted instead.
    sender.AddFrame(frame);
  } catch (const ag::RuntimeError& e) {
    WarnFromQuantum("AudioGraphBackend: OnRenderQuantumStarted failed: ", e.message());
  } catch (const std::exception& e) {
    WarnFromQuantum("AudioGraphBackend: OnRenderQuantumStarted failed: ", e.what());
  }
}

void AudioGraphBackend::Impl::OnCaptureQuantumStarted(ag::AudioFrameOutputNode& output) {
  try {
    if (!owner_.captureOpen_) return;
    std::shared_ptr<ag::AudioFrame> frame = output.GetFrame();
    ag::AudioBuffer buffer = frame->LockBuffer(ag::AudioBufferAccessMode::Read);
    const std::uint32_t length = buffer.Length();
    // The graph may start a quantum with no recorded data ready; the engine is then not called at
    // all.
    if (length == 0) return;
    ag::AudioBufferReference reference = buffer.CreateReference();
    std::uint8_t* data = nullptr;
    std::uint32_t capacity = 0;
    reference.GetBuffer(&data, &capacity);
    // With 2 channels a frame is 8 bytes, so 3844 usable bytes give 480 frames and the last 4
    // bytes are left out.
    const std::size_t frameBytes = static_cast<std::size_t>(owner_.captureChannels_.load()) * sizeof(float);
    // Whole frames only: a trailing partial frame is dropped.
    const auto frames = frameBytes == 0 ? 0u : static_cast<std::uint32_t>(std::min(length, capacity) / frameBytes);
    if (frames > 0) {
      const auto callback = owner_.Callbacks().Capture();
      // The callback reads directly from the locked buffer, which is released when this handler
      // returns, so the data must be used or copied during the call.
      if (callback && *callback) (*callback)(data, frames);
    }
  } catch (const ag::RuntimeError& e) {
    WarnFromQuantum("AudioGraphBackend: OnCaptureQuantumStarted failed: ", e.message());
  } catch (const std::exception& e) {
    WarnFromQuantum("AudioGraphBackend: OnCaptureQuantumStarted failed: ", e.what());
  }
}

// ---------------------------------------------------------------- close and teardown

void AudioGraphBackend::Impl::CloseStream() {
  // Makes a repeated close harmless. A failed open needs nothing here either, since it has already
  // torn its graph down.
  if (!owner_.open_) return;
  Log(LogLevel::Info, std::string(kPrefix) + "closing device");
  Teardown();
  owner_.open_ = false;
  owner_.captureOpen_ = false;
  owner_.renderLatencyMs_ = -1.0;
}

// The graph stops and the handlers are revoked before the nodes they use are closed.
void AudioGraphBackend::Impl::Teardown() {
  // Stopping comes first so that no new quanta are processed while the graph is taken apart. Each
  // step is guarded separately, so one runtime failure does not keep the later ones from running.
  if (graph_) Guarded("graph_.Stop() failed during teardown: ", [&] { graph_->Stop(); });
  if (frameInputNode_) {
    Guarded("frameInputNode_ QuantumStarted revoke failed: ",
            [&] { frameInputNode_->RemoveQuantumStarted(renderToken_); });
  }
  renderToken_ = 0;
  auto closeNode = [](const char* name, auto& node) {
    // Nodes that were never created are skipped, so Teardown works on a half-built graph and can
    // run twice.
    if (!node) return;
    Guarded(std::string(name) + ".Close() failed during teardown: ", [&] { node->Close(); });
    // Runs even when Close() failed with an exception Guarded caught, so the next open starts from
    // an empty member.
    node.reset();
  };
  closeNode("frameInputNode_", frameInputNode_);
  closeNode("frameOutputNode_", frameOutputNode_);
  closeNode("deviceInputNode_", deviceInputNode_);
  closeNode("deviceOutputNode_", deviceOutputNode_);
  if (graph_) {
    Guarded("graph_ QuantumStarted revoke failed: ", [&] { graph_->RemoveQuantumStarted(captureToken_); });
  }
  captureToken_ = 0;
  // The graph goes last because the nodes belong to it and the capture handler is registered on
  // it.
  closeNode("graph_", graph_);
}

// Drops references without calling Close(), as a last step after CloseStream, so that no graph
// object is still held when the apartment is uninitialized.
void AudioGraphBackend::Impl::ReleaseAll() {
  frameInputNode_.reset();
  frameOutputNode_.reset();
  deviceInputNode_.reset();
  deviceOutputNode_.reset();
  graph_.reset();
}

// ---------------------------------------------------------------- backend

AudioGraphBackend::AudioGraphBackend(std::shared_ptr<ag::AudioGraphSystem> graphs,
                                     std::shared_ptr<ca::CoreAudioSystem> coreAudio,
                                     std::chrono::milliseconds commandTimeout)
    : ThreadedBackend("AudioGraphBackend", "AudioGraphBackend", "audiograph", commandTimeout),
      impl_(std::make_unique<Impl>(*this, std::move(graphs), std::move(coreAudio))) {}

// The thread must stop here, while impl_ and the overrides still exist, because its tear-down
// calls StopOnThread.
AudioGraphBackend::~AudioGraphBackend() { Disable(); }

bool AudioGraphBackend::StartOnThread() {
  try {
    // Runs on the backend thread itself because an apartment belongs to the thread that
    // initializes it; StopOnThread undoes it on the same thread.
    impl_->Graphs().InitializeApartment();
    return true;
  } catch (const ag::RuntimeError& e) {
    Log(LogLevel::Error, std::string(kPrefix) + "winrt::init_apartment failed, backend unusable: " + e.message());
  } catch (const std::exception& e) {
    Log(LogLevel::Error, std::string(kPrefix) + "winrt::init_apartment failed, backend unusable: " + e.what());
  }
  // Unusable: no command runs any more, so nothing needs the graph services.
  impl_.reset();
  // False makes ThreadMain discard commands and skip StopOnThread, so the code that dereferences
  // impl_ is not run after the reset above.
  return false;
}

void AudioGraphBackend::StopOnThread() {
  // Ends a stream that is still open at shutdown, while the apartment its objects need is still
  // there.
  impl_->CloseStream();
  impl_->ReleaseAll();
  // This copy keeps the graph system alive after impl_ is reset, for the final call that
  // uninitializes the apartment.
  std::shared_ptr<ag::AudioGraphSystem> graphs = impl_->GraphsPtr();
  impl_.reset();
  graphs->UninitializeApartment();
}

std::vector<AudioDeviceInfo> AudioGraphBackend::RenderDevicesOnThread() {
  return impl_->EnumerateDevices(ca::Direction::Render);
}

std::vector<AudioDeviceInfo> AudioGraphBackend::CaptureDevicesOnThread() {
  return impl_->EnumerateDevices(ca::Direction::Capture);
}

OpenAudioResult AudioGraphBackend::OpenStream(const OpenAudioConfig& config) { return impl_->DoOpen(config); }

// The graph ends the same way whatever the reason: device loss is never reported here.
void AudioGraphBackend::CloseStream(const std::string& /*reason*/) { impl_->CloseStream(); }

// Answers from stored values without queuing a command, so it does not wait for the backend
// thread. The capture figure is left empty, and a render latency of exactly 0 counts as known.
DeviceLatency AudioGraphBackend::Latency() {
  DeviceLatency latency;
  const double renderMs = renderLatencyMs_.load();
  if (open_ && renderMs >= 0.0) latency.renderMs = renderMs;
  return latency;
}
