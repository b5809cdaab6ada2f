#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/coreaudio/Status.h"

namespace platform::sim {

// Operations whose result a test can force. Endpoint operations are keyed by the
// endpoint id, system operations by an empty id.
enum class SimOp {
  // system
  InitializeThread,
  CreateEnumerator,
  CreateEvent,
  EnumerateEndpoints,
  WorkQueueStartup,
  LockSharedWorkQueue,
  CreateAsyncResult,
  PutWaitingWorkItem,
  // endpoint
  GetId,
  GetFriendlyName,
  GetConnectedHardwareId,
  Activate,
  GetMixFormat,
  GetDevicePeriod,
  Initialize,
  GetBufferSize,
  SetEventHandle,
  GetService,
  Start,
  SetClientProperties,
  GetSharedModeEnginePeriod,
  GetStreamLatency,
  GetCurrentPadding,
  GetBuffer,
  ReleaseBuffer,
  GetNextPacketSize,
  // the world's clock thread waking for a due device period (a delay makes it late)
  ClockTick,
  // a work-queue worker taking up a ready item (system; a delay makes the queue late)
  WorkItemStart,
};

// Forced results: after letting `skip` calls through, each injected status is returned
// `times` times (negative: always). A delay makes the call take that long first (its
// status may be kOk, so the call then goes on normally).
class SimFaults {
 public:
  void Inject(const std::string& endpointId, SimOp op, coreaudio::Status status, int times, int skip = 0,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void Clear();
  // The forced status for this call, or kOk. Allocation-free when nothing is injected.
  coreaudio::Status Check(const std::string& endpointId, SimOp op);

 private:
  struct Entry {
    coreaudio::Status status;
    int remaining;
    int skip;
    std::chrono::milliseconds delay;
  };
  std::atomic<bool> any_{false};
  std::mutex mutex_;
  std::map<std::pair<std::string, SimOp>, Entry, std::less<>> entries_;
};

}  // namespace platform::sim
