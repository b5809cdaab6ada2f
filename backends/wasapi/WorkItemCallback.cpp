/*
 * Runs queued work behind a gate that counts the items in progress. Once the gate is closed, an
 * invoked item skips its work but still reports success, and the closer waits until the count is
 * zero.
 */
#include "backends/wasapi/WorkItemCallback.h"

#include <chrono>
#include <thread>

// Sequentially consistent on purpose: Enter's increment-then-check and CloseAndWait's
// set-then-check must not both miss each other.
bool WorkItemGate::Enter() {
  active_.fetch_add(1);
  if (closed_.load()) {
    // A refused entry takes back its own count, so its caller must not call Leave.
    active_.fetch_sub(1);
    return false;
  }
  return true;
}

void WorkItemGate::Leave() { active_.fetch_sub(1); }

// Must not be called from inside a work item, whose own count would keep the wait from ending.
void WorkItemGate::CloseAndWait() {
  closed_.store(true);
  while (active_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

WorkItemCallback::WorkItemCallback(std::uint32_t queueId, std::function<void()> work,
                                   std::shared_ptr<WorkItemGate> gate)
    : queueId_(queueId), work_(std::move(work)), gate_(std::move(gate)) {}

platform::coreaudio::Status WorkItemCallback::GetParameters(std::uint32_t* flags, std::uint32_t* queueId) {
  if (flags) *flags = 0;
  if (queueId) *queueId = queueId_;
  return platform::coreaudio::kOk;
}

platform::coreaudio::Status WorkItemCallback::Invoke(platform::coreaudio::AsyncResult& /*result*/) {
  if (gate_->Enter()) {
    work_();
    gate_->Leave();
  }
  return platform::coreaudio::kOk;
}
