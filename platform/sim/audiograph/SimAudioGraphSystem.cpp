/*
 * Presents a virtual device world as audio graph services: it lists endpoints, plans and creates
 * graphs, and hands out audio frames. Paths from FindAllAsync can be passed back as a graph's
 * primary render device, where CreateAsync parses them to find the endpoint again. Both
 * asynchronous calls do their work on the calling thread and return futures that are already
 * complete. Forced faults, a shared frame pool and the Core Audio system are passed on to each
 * graph.
 */
#include "platform/sim/audiograph/SimAudioGraphSystem.h"

#include <cmath>

#include "platform/audiograph/RuntimeError.h"
#include "platform/coreaudio/Status.h"
#include "platform/sim/DefaultWorld.h"
#include "platform/sim/SimApartment.h"
#include "platform/sim/SimSampleCodec.h"
#include "platform/sim/SimWorld.h"
#include "platform/sim/audiograph/SimDevicePath.h"

namespace platform::sim {

namespace ag = audiograph;
namespace ca = coreaudio;

namespace {

constexpr std::int32_t kInvalidArgCode = static_cast<std::int32_t>(0x80070057u);
// Shown by the enumeration for an endpoint without a friendly name.
constexpr const char* kUnnamedDevice = "Audio Endpoint";

// FindAllAsync compares whole selector strings, so any change here affects both what is handed out
// and what is recognised.
std::string Selector(const char* interfaceClass) {
  return std::string("System.Devices.InterfaceClassGuid:=\"") + interfaceClass +
         "\" AND System.Devices.InterfaceEnabled:=System.StructuredQueryType.Boolean#True";
}

// The future is already complete, so get() on it does not wait.
template <class T>
std::future<T> Ready(T value) {
  std::promise<T> promise;
  promise.set_value(std::move(value));
  return promise.get_future();
}

// The stored error is rethrown by the caller's get(), not by the call that made the future.
template <class T>
std::future<T> Failed(std::exception_ptr error) {
  std::promise<T> promise;
  promise.set_exception(error);
  return promise.get_future();
}

ag::CreateAudioGraphResult GraphFailure(ag::AudioGraphCreationStatus status, std::int32_t extendedError) {
  ag::CreateAudioGraphResult result;
  result.status = status;
  result.extendedError = extendedError;
  return result;
}

}  // namespace

// Initialisation follows declaration order: `world_` must be set before it is asked for Core
// Audio, as the parameter has been moved from, and `faults_` must exist before the pool that
// shares it.
SimAudioGraphSystem::SimAudioGraphSystem(std::shared_ptr<SimWorld> world)
    : world_(std::move(world)),
      coreAudio_(world_->CoreAudio()),
      faults_(std::make_shared<SimAudioGraphFaults>()),
      frames_(std::make_shared<SimAudioFramePool>(faults_)) {}

SimAudioGraphSystem::~SimAudioGraphSystem() = default;

// The check comes first, so a forced failure changes neither the count nor the COM apartment and
// needs no matching UninitializeApartment.
void SimAudioGraphSystem::InitializeApartment() {
  faults_->Check(SimGraphOp::InitializeApartment);
  ++apartments_;
  SimApartment::Enter();  // the runtime's apartment is a COM apartment as well
}

void SimAudioGraphSystem::UninitializeApartment() {
  --apartments_;
  SimApartment::Leave();
}

std::string SimAudioGraphSystem::GetAudioRenderSelector() { return Selector(kRenderInterfaceClass); }

std::string SimAudioGraphSystem::GetAudioCaptureSelector() { return Selector(kCaptureInterfaceClass); }

// Accepts only the two selectors this class returns. Errors, forced ones included, arrive through
// the future.
std::future<std::vector<ag::DeviceInformation>> SimAudioGraphSystem::FindAllAsync(const std::string& selector) {
  using Result = std::vector<ag::DeviceInformation>;
  // Counted before the gate, so held and failing calls are included.
  enumerations_.fetch_add(1);
  try {
    // The gate comes before the fault check, so a test can still arrange a failure while the
    // enumeration is held.
    faults_->PassFindAllGate();
    faults_->Check(SimGraphOp::FindAll);
    SimApartment::Scope platformInternal;  // the runtime's own use of the endpoints
    ca::Direction direction;
    if (selector == GetAudioRenderSelector()) {
      direction = ca::Direction::Render;
    } else if (selector == GetAudioCaptureSelector()) {
      direction = ca::Direction::Capture;
    } else {
      throw ag::RuntimeError(kInvalidArgCode, "The parameter is incorrect.");
    }
    std::shared_ptr<ca::DeviceEnumerator> enumerator;
    if (ca::Status s = coreAudio_->CreateDeviceEnumerator(&enumerator); ca::Failed(s)) {
      throw ag::RuntimeError(s, "The device enumeration could not be started.");
    }
    std::vector<std::shared_ptr<ca::Endpoint>> endpoints;
    if (ca::Status s = enumerator->EnumerateActive(direction, &endpoints); ca::Failed(s)) {
      throw ag::RuntimeError(s, "The device enumeration failed.");
    }
    Result devices;
    for (const auto& endpoint : endpoints) {
      std::string id;
      // An endpoint without a readable id is left out, since no path could be built for it; a
      // missing name only gets the substitute.
      if (ca::Failed(endpoint->GetId(&id))) continue;
      std::string name;
      if (ca::Failed(endpoint->GetFriendlyName(&name)) || name.empty()) name = kUnnamedDevice;
      devices.push_back({MakeDeviceInterfacePath(id, direction), name});
    }
    return Ready(std::move(devices));
  } catch (...) {
    return Failed<Result>(std::current_exception());
  }
}

// Settles the endpoint, derives a stream plan from its mix format and period, and builds the graph
// from that plan. The failures handled here are reported as a status in the result rather than as
// an exception.
std::future<ag::CreateAudioGraphResult> SimAudioGraphSystem::CreateAsync(const ag::AudioGraphSettings& settings) {
  // Comes before any validation, so a forced status applies even to settings that would be
  // refused.
  if (auto forced = faults_->TakeGraphStatus()) {
    return Ready(GraphFailure(static_cast<ag::AudioGraphCreationStatus>(forced->status), forced->extendedError));
  }
  const ag::AudioEncodingProperties& encoding = settings.encodingProperties;
  if (encoding.subtype != ag::kSubtypeFloat || encoding.bitsPerSample != 32 || encoding.sampleRate == 0 ||
      encoding.channelCount == 0) {
    return Ready(GraphFailure(ag::AudioGraphCreationStatus::FormatNotSupported, ca::kAudClntUnsupportedFormat));
  }

  // The primary render device: the given one, or the console default.
  std::string endpointId;
  if (settings.primaryRenderDevice) {
    const auto parsed = ParseDeviceInterfacePath(settings.primaryRenderDevice->id);
    // A capture path is well formed but cannot serve as the render device, so it is refused like
    // an unreadable one.
    if (!parsed || parsed->direction != ca::Direction::Render) {
      return Ready(GraphFailure(ag::AudioGraphCreationStatus::DeviceNotAvailable, ca::kNotFound));
    }
    endpointId = parsed->endpointId;
  } else {
    endpointId = world_->DefaultEndpointId(ca::Direction::Render);
  }

  // Plan the render stream: one quantum per device period.
  SimApartment::Scope platformInternal;  // the runtime's own use of the endpoints
  std::shared_ptr<ca::DeviceEnumerator> enumerator;
  std::shared_ptr<ca::Endpoint> endpoint;
  // Used only to query formats and periods; the graph gets the plan, not this client.
  std::shared_ptr<ca::AudioClient> probe;
  std::uint32_t state = 0;
  // Each step runs only if those before it succeeded, so `s` keeps the first error and becomes the
  // extended error below.
  ca::Status s = coreAudio_->CreateDeviceEnumerator(&enumerator);
  if (ca::Succeeded(s)) s = enumerator->GetEndpoint(endpointId, &endpoint);
  if (ca::Succeeded(s)) s = endpoint->GetState(&state);
  if (ca::Succeeded(s) && state != ca::kDeviceStateActive) s = ca::kNotFound;
  if (ca::Succeeded(s)) s = endpoint->Activate(&probe);
  ca::WaveFormat mix;
  if (ca::Succeeded(s)) s = probe->GetMixFormat(&mix);
  if (ca::Failed(s)) return Ready(GraphFailure(ag::AudioGraphCreationStatus::DeviceNotAvailable, s));
  // The rate is a divisor in the calculations below, so zero must be turned away here.
  if (!IsCodecSupported(mix) || mix.samplesPerSec == 0) {
    return Ready(GraphFailure(ag::AudioGraphCreationStatus::FormatNotSupported, ca::kAudClntUnsupportedFormat));
  }

  SimGraphDevicePlan plan;
  plan.endpointId = endpointId;
  std::uint32_t defaultFrames = 0, fundamentalFrames = 0, minimumFrames = 0, maximumFrames = 0;
  // The engine period is queried only when low latency is both asked for and supported. A failed
  // query or a zero minimum falls back to the default period instead of failing the creation.
  if (settings.quantumSizeSelectionMode == ag::QuantumSizeSelectionMode::LowestLatency && probe->HasLowLatency() &&
      ca::Succeeded(probe->GetSharedModeEnginePeriod(mix, &defaultFrames, &fundamentalFrames, &minimumFrames,
                                                     &maximumFrames)) &&
      minimumFrames > 0) {
    plan.lowLatency = true;
    plan.periodFrames = minimumFrames;
  } else {
    std::int64_t defaultPeriod = 0, minimumPeriod = 0;
    if (ca::Status p = probe->GetDevicePeriod(&defaultPeriod, &minimumPeriod); ca::Failed(p)) {
      return Ready(GraphFailure(ag::AudioGraphCreationStatus::UnknownFailure, p));
    }
    // The period is in 100 ns units: 100000 * 1e-7 * 48000 gives 480 frames.
    plan.periodFrames = static_cast<std::uint32_t>(std::llround(defaultPeriod * 1e-7 * mix.samplesPerSec));
  }
  if (plan.periodFrames == 0) plan.periodFrames = 1;
  // Computed back from the whole number of frames, so it matches what is really played: 128 frames
  // at 48000 Hz give 26667 units.
  plan.periodDuration = static_cast<std::int64_t>(std::llround(plan.periodFrames * 1e7 / mix.samplesPerSec));
  // The same period at the graph's rate: 480 device frames at 48000 Hz become 441 samples at 44100
  // Hz. Very short periods could round to 0, hence the minimum of 1.
  plan.samplesPerQuantum =
      static_cast<std::uint32_t>(std::max<long long>(1, std::llround(static_cast<double>(plan.periodFrames) *
                                                                     encoding.sampleRate / mix.samplesPerSec)));
  // The graph's latency is its device stream's: a period (one quantum) and what the device
  // adds past it.
  std::int64_t deviceLatency = 0;
  if (const auto config = world_->EndpointConfig(endpointId)) deviceLatency = config->deviceLatency;
  // With a quantum of 480 samples at 48000 Hz and a device latency of 50000 units (5 ms), this is
  // 480 + 240 = 720.
  plan.latencySamples =
      plan.samplesPerQuantum + static_cast<std::uint32_t>(std::llround(deviceLatency * 1e-7 * encoding.sampleRate));

  auto graph = std::make_shared<SimAudioGraph>(coreAudio_, faults_, frames_, settings, plan);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries of destroyed graphs are removed at each creation, which keeps the list from growing
    // without end. The list holds weak references, so it never prolongs a graph's life.
    std::erase_if(graphs_, [](const auto& weak) { return weak.expired(); });
    graphs_.push_back(graph);
  }
  ag::CreateAudioGraphResult result;
  result.status = ag::AudioGraphCreationStatus::Success;
  result.graph = std::move(graph);
  return Ready(std::move(result));
}

std::shared_ptr<ag::AudioFrame> SimAudioGraphSystem::CreateAudioFrame(std::uint32_t capacityBytes) {
  // A forced failure leaves before the counter, so only requests that got past it are counted.
  faults_->Check(SimGraphOp::CreateAudioFrame);
  framesCreated_.fetch_add(1, std::memory_order_relaxed);
  return frames_->Acquire(capacityBytes, capacityBytes);
}

// The strong references returned keep these graphs alive until the caller drops them.
std::vector<std::shared_ptr<SimAudioGraph>> SimAudioGraphSystem::LiveGraphs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<SimAudioGraph>> live;
  for (const auto& weak : graphs_) {
    if (auto graph = weak.lock()) live.push_back(std::move(graph));
  }
  return live;
}

}  // namespace platform::sim

namespace platform::audiograph {

// One system for the whole process, created on first use even when threads race. If construction
// throws, call_once lets the next call try again.
std::shared_ptr<AudioGraphSystem> DefaultAudioGraphSystem() {
  static std::once_flag once;
  static std::shared_ptr<AudioGraphSystem> system;
  std::call_once(once, [] { system = std::make_shared<sim::SimAudioGraphSystem>(sim::DefaultWorld()); });
  return system;
}

}  // namespace platform::audiograph
