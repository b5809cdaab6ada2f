#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/CoreAudioSystem.h"
#include "platform/coreaudio/Status.h"
#include "platform/coreaudio/Types.h"
#include "platform/sim/SimEndpointConfig.h"
#include "platform/sim/SimEndpointState.h"
#include "platform/sim/SimFault.h"
#include "platform/sim/SimNotifier.h"
#include "platform/sim/SimObservations.h"
#include "platform/sim/SimStream.h"
#include "platform/sim/SimWorkQueue.h"

namespace platform::sim {

using coreaudio::Role;

// The virtual device world: endpoints with their clocks, a work queue, endpoint
// notifications, and the control API tests use to shape it. Every platform interface
// served on Linux (coreaudio now, others later) is a view on these endpoints, so one
// endpoint id names one endpoint everywhere.
//
// Clock modes: RealTime runs one clock thread per started stream; Manual moves time
// only in Advance, which handles every device period in time order and waits for the
// work items each event wakes before going on, so tests step deterministically.
class SimWorld : public std::enable_shared_from_this<SimWorld> {
 public:
  enum class ClockMode { RealTime, Manual };

  static std::shared_ptr<SimWorld> Create(ClockMode mode = ClockMode::RealTime);
  ~SimWorld();

  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  // ---- Endpoints (each change posts the matching notifications) ----
  // Appends an endpoint in enumeration order. The first endpoint of a direction becomes
  // its default for every role. Throws std::invalid_argument for a duplicate id.
  void AddEndpoint(SimEndpointConfig config);
  // Takes the endpoint out of the world; open streams fail with device invalidated.
  bool RemoveEndpoint(const std::string& id);
  // Unplugs the endpoint: it leaves the active list, its streams' next buffer calls fail
  // with device invalidated, and a default moves to the next active endpoint.
  bool InvalidateEndpoint(const std::string& id);
  // Plugs an unplugged endpoint back in.
  bool RestoreEndpoint(const std::string& id);
  // Edits an endpoint's configuration at run time (formats, in use, periods, ...). A new
  // name posts a property change. Streams already open keep their parameters.
  bool UpdateEndpoint(const std::string& id, const std::function<void(SimEndpointConfig&)>& edit);
  void SetDefaultEndpoint(Direction direction, const std::string& id,
                          std::vector<Role> roles = {Role::Console, Role::Multimedia, Role::Communications});
  std::string DefaultEndpointId(Direction direction, Role role = Role::Console) const;
  std::optional<SimEndpointConfig> EndpointConfig(const std::string& id) const;
  std::vector<std::string> EndpointIds() const;  // present endpoints, enumeration order

  // ---- Faults and clocks ----
  // Forces `status` for `times` calls of `op` (negative: every call) after letting
  // `skip` calls through. System operations use an empty endpoint id.
  void InjectFault(const std::string& endpointId, SimOp op, coreaudio::Status status, int times = 1, int skip = 0);
  // Makes the next `times` calls of `op` take `delay` before they go on normally.
  void InjectDelay(const std::string& endpointId, SimOp op, std::chrono::milliseconds delay, int times = 1);
  void ClearFaults();
  void SetCounterFrequency(std::int64_t ticksPerSecond);  // 0: the counter is unavailable
  bool IsManualClock() const { return mode_ == ClockMode::Manual; }
  std::int64_t NowNs() const;
  // Manual clock only. Not from a work-queue thread.
  void Advance(std::chrono::nanoseconds duration);
  void WaitUntilIdle();  // no work item ready or running
  // Signals the buffer event of every running stream on the endpoint without a device
  // period (a spurious wake-up); with the manual clock, waits for the work it wakes.
  void FireExtraEvent(const std::string& id);
  void FlushNotifications();  // every posted notification delivered

  // ---- Observation ----
  SimPlayedAudio PlayedAudio(const std::string& id) const;
  void ClearPlayedAudio(const std::string& id);
  std::vector<SimStreamInfo> Streams(const std::string& id) const;  // live initialised clients
  // Every exclusive-mode format asked about on the endpoint, in order.
  std::vector<WaveFormat> ExclusiveFormatQueries(const std::string& id) const;

  // ---- Platform interfaces on this world ----
  std::shared_ptr<coreaudio::CoreAudioSystem> CoreAudio();
  SimWorkQueue& WorkQueue() { return *workQueue_; }
  SimNotifier& Notifier() { return notifier_; }
  const std::shared_ptr<SimFaults>& Faults() const { return faults_; }

  // ---- Used by the views ----
  std::shared_ptr<SimEndpointState> FindEndpoint(const std::string& id) const;  // present ones
  std::vector<std::shared_ptr<SimEndpointState>> ActiveEndpoints(Direction direction) const;
  SimEndpointConfig ConfigOf(const SimEndpointState& endpoint) const;
  std::uint32_t StateOf(const SimEndpointState& endpoint) const;  // kDeviceStateNotPresent once removed
  // Registers an initialised stream, arbitrating exclusive use of the endpoint.
  coreaudio::Status AttachStream(SimEndpointState& endpoint, const std::shared_ptr<SimStream>& stream,
                                 bool heldByOtherProgram);
  void StartStream(const std::shared_ptr<SimStream>& stream);
  void StopStream(SimStream& stream);
  std::int64_t CounterFrequency() const { return counterFrequency_.load(); }

 private:
  explicit SimWorld(ClockMode mode);
  std::shared_ptr<SimEndpointState> FindLocked(const std::string& id) const;
  void MoveDefaultAwayLocked(SimEndpointState& endpoint);
  void SetDefaultLocked(Direction direction, const std::string& id, const std::vector<Role>& roles);
  void InvalidateStreamsLocked(SimEndpointState& endpoint);
  void ClockThread(SimStream* stream);

  const ClockMode mode_;
  const std::chrono::steady_clock::time_point epoch_;
  std::atomic<std::int64_t> manualNowNs_{0};
  std::atomic<std::int64_t> counterFrequency_{10000000};
  std::shared_ptr<SimFaults> faults_;

  mutable std::mutex mutex_;  // endpoints, defaults, configs, states, stream lists
  std::vector<std::shared_ptr<SimEndpointState>> endpoints_;
  std::string defaults_[2][3];

  std::mutex scheduleMutex_;  // manual clock: started streams
  std::vector<std::shared_ptr<SimStream>> scheduled_;
  std::mutex advanceMutex_;  // one Advance at a time

  SimNotifier notifier_;
  std::unique_ptr<SimWorkQueue> workQueue_;
};

}  // namespace platform::sim
