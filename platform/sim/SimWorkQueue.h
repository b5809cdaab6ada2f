#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/coreaudio/WorkQueue.h"
#include "platform/sim/SimEvent.h"
#include "platform/sim/SimFault.h"

namespace platform::sim {

// The virtual world's real-time work queue: a small pool of worker threads that run
// waiting work items when their event fires. Re-arming an item allocates nothing.
class SimWorkQueue : public coreaudio::WorkQueue, private SimEventSink {
 public:
  explicit SimWorkQueue(std::shared_ptr<SimFaults> faults, int workerCount = 2);
  ~SimWorkQueue() override;  // joins the workers (never call from a worker)

  coreaudio::Status Startup() override;
  coreaudio::Status Shutdown() override;
  coreaudio::Status LockSharedWorkQueue(const std::string& usageClass, std::int32_t basePriority, std::uint32_t* taskId,
                                        std::uint32_t* queueId) override;
  coreaudio::Status UnlockWorkQueue(std::uint32_t queueId) override;
  coreaudio::Status CreateAsyncResult(std::shared_ptr<coreaudio::AsyncCallback> callback,
                                      std::shared_ptr<coreaudio::AsyncResult>* result) override;
  coreaudio::Status PutWaitingWorkItem(const std::shared_ptr<coreaudio::Event>& event, std::int32_t priority,
                                       const std::shared_ptr<coreaudio::AsyncResult>& result,
                                       std::uint64_t* key) override;
  coreaudio::Status CancelWorkItem(std::uint64_t key) override;

  // Test support: a real queue may still run an item that was just cancelled. While
  // kept, cancelled items (waiting or ready) are held back instead of dropped, and
  // ReleaseCancelledItems runs them as if their event had fired just before the cancel.
  void KeepCancelledItems(bool keep);
  std::size_t ReleaseCancelledItems();

  // Test support: blocks until no item is ready or running.
  void WaitUntilIdle();
  bool IsWorkerThread() const;
  int StartupCount() const;
  int LockCount() const;
  std::size_t WaitingCount() const;

  static constexpr std::uint32_t kProAudioQueueId = 0x20;

 private:
  struct Item {
    std::uint64_t key = 0;
    std::shared_ptr<SimEvent> event;
    std::shared_ptr<coreaudio::AsyncResult> result;
  };

  void OnEventSignalled(SimEvent* event) override;
  void WorkerLoop();
  void PushReadyLocked(Item item);

  std::shared_ptr<SimFaults> faults_;
  mutable std::mutex mutex_;
  std::condition_variable workCv_;
  std::condition_variable idleCv_;
  std::vector<Item> waiting_;
  std::vector<Item> ready_;  // ring buffer of fixed capacity, grown only if full
  bool keepCancelled_ = false;
  std::vector<Item> cancelled_;
  std::size_t readyHead_ = 0;
  std::size_t readyCount_ = 0;
  int running_ = 0;
  int startups_ = 0;
  int locks_ = 0;
  std::uint32_t nextTaskId_ = 1;
  std::uint64_t nextKey_ = 1;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace platform::sim
