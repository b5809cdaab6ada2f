#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audiograph/Types.h"

namespace platform::sim {

// Runtime calls of the virtual audio graph that a test can make fail.
enum class SimGraphOp {
  InitializeApartment,
  FindAll,
  CreateAudioFrame,
  LockBuffer,
  CreateFrameInputNode,
  CreateFrameOutputNode,
  AddOutgoingConnection,
  GraphStart,
  GraphStop,
  SamplesPerQuantum,
  LatencyInSamples,
  GraphRevoke,
  GraphClose,
  FrameInputAddFrame,
  FrameInputRevoke,
  FrameInputNodeClose,
  FrameOutputNodeClose,
  DeviceInputNodeClose,
  DeviceOutputNodeClose,
};

// Test controls of the virtual audio graph: forced errors and creation statuses, and
// quantum shapes the real platform produces only now and then.
class SimAudioGraphFaults {
 public:
  // The next `times` calls of `op` raise RuntimeError(code, message) (negative: every call).
  void Throw(SimGraphOp op, std::int32_t code, std::string message, int times = 1);
  // The next graph / device node creation completes with this status and extended error.
  void ForceGraphStatus(audiograph::AudioGraphCreationStatus status, std::int32_t extendedError);
  void ForceOutputNodeStatus(audiograph::AudioDeviceNodeCreationStatus status, std::int32_t extendedError);
  void ForceInputNodeStatus(audiograph::AudioDeviceNodeCreationStatus status, std::int32_t extendedError);
  // The next `quanta` frame-input quanta report this RequiredSamples value.
  void ForceRequiredSamples(std::uint32_t requiredSamples, int quanta = 1);
  // The next GetFrame of a frame output node returns exactly these bytes.
  void InjectCaptureBytes(std::vector<std::uint8_t> bytes);
  // Device enumerations wait while held; a test can wait until one is waiting.
  void HoldFindAll();
  bool WaitUntilFindAllHeld(std::chrono::milliseconds timeout);
  void ReleaseFindAll();
  void Clear();

  // Used by the virtual graph.
  void Check(SimGraphOp op);  // raises when a fault is due
  void PassFindAllGate();     // returns once enumerations are not held
  struct Status {
    std::int32_t status;
    std::int32_t extendedError;
  };
  std::optional<Status> TakeGraphStatus();
  std::optional<Status> TakeOutputNodeStatus();
  std::optional<Status> TakeInputNodeStatus();
  std::optional<std::uint32_t> TakeRequiredSamples();
  // Moves pending injected capture bytes into `out`; false when there are none.
  bool TakeCaptureBytes(std::vector<std::uint8_t>& out);

 private:
  struct Fault {
    std::int32_t code;
    std::string message;
    int remaining;
  };
  std::mutex mutex_;
  std::atomic<bool> any_{false};  // lets the quantum path skip the lock
  std::map<SimGraphOp, Fault> faults_;
  std::optional<Status> graphStatus_;
  std::optional<Status> outputNodeStatus_;
  std::optional<Status> inputNodeStatus_;
  std::uint32_t requiredSamples_ = 0;
  int requiredQuanta_ = 0;
  bool hasCaptureBytes_ = false;
  std::condition_variable gateCv_;
  bool findAllHeld_ = false;
  int findAllWaiting_ = 0;
  std::vector<std::uint8_t> captureBytes_;
};

}  // namespace platform::sim
