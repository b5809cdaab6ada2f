#pragma once

#include <atomic>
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
  InitializeThread, CreateEnumerator, CreateEvent, EnumerateEndpoints,
  WorkQueueStartup, LockSharedWorkQueue, CreateAsyncResult, PutWaitingWorkItem,
  // endpoint
  GetId, GetFriendlyName, GetConnectedHardwareId, Activate,
  GetMixFormat, GetDevicePeriod, Initialize, GetBufferSize, SetEventHandle, GetService, Start,
  SetClientProperties, GetSharedModeEnginePeriod,
  GetCurrentPadding, GetBuffer, ReleaseBuffer, GetNextPacketSize,
};

// Forced results: each injected status is returned `times` times (negative: always).
class SimFaults {
 public:
  void Inject(const std::string& endpointId, SimOp op, coreaudio::Status status, int times);
  void Clear();
  // The forced status for this call, or kOk. Allocation-free when nothing is injected.
  coreaudio::Status Check(const std::string& endpointId, SimOp op);

 private:
  struct Entry {
    coreaudio::Status status;
    int remaining;
  };
  std::atomic<bool> any_{false};
  std::mutex mutex_;
  std::map<std::pair<std::string, SimOp>, Entry, std::less<>> entries_;
};

}  // namespace platform::sim
