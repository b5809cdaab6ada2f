#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/coreaudio/WorkQueue.h"

// Lets a backend wait, before it goes away, for work items already handed to the
// platform queue: once closed, items that start later return at once.
class WorkItemGate {
 public:
  bool Enter();
  void Leave();
  void CloseAndWait();

 private:
  std::atomic<int> active_{0};
  std::atomic<bool> closed_{false};
};

// The callback object of one waiting work item: reports its queue and runs `work`.
class WorkItemCallback : public platform::coreaudio::AsyncCallback {
 public:
  WorkItemCallback(std::uint32_t queueId, std::function<void()> work, std::shared_ptr<WorkItemGate> gate);

  platform::coreaudio::Status GetParameters(std::uint32_t* flags, std::uint32_t* queueId) override;
  platform::coreaudio::Status Invoke(platform::coreaudio::AsyncResult& result) override;

 private:
  const std::uint32_t queueId_;
  const std::function<void()> work_;
  const std::shared_ptr<WorkItemGate> gate_;
};
