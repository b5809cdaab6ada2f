#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/coreaudio/Event.h"
#include "platform/coreaudio/Status.h"

namespace platform::coreaudio {

class AsyncResult;

// The object a waiting work item calls when its event fires.
class AsyncCallback {
 public:
  virtual ~AsyncCallback() = default;
  virtual Status GetParameters(std::uint32_t* flags, std::uint32_t* queueId) = 0;
  virtual Status Invoke(AsyncResult& result) = 0;
};

// Binds a callback for one waiting work item; re-used each time the item is put again.
// A platform queue derives from it to carry its own result object along.
class AsyncResult {
 public:
  explicit AsyncResult(std::shared_ptr<AsyncCallback> callback) : callback_(std::move(callback)) {}
  virtual ~AsyncResult() = default;
  AsyncResult(const AsyncResult&) = delete;
  AsyncResult& operator=(const AsyncResult&) = delete;

  AsyncCallback& Callback() { return *callback_; }
  // The status the queue reports with the invocation.
  virtual Status GetStatus() const { return kOk; }

 private:
  std::shared_ptr<AsyncCallback> callback_;
};

// The real-time work queue: waiting work items run once on a thread of the shared
// "Pro Audio" queue when their event fires.
class WorkQueue {
 public:
  virtual ~WorkQueue() = default;
  virtual Status Startup() = 0;
  virtual Status Shutdown() = 0;
  // `taskId` in/out (0 asks for a new task); `queueId` out.
  virtual Status LockSharedWorkQueue(const std::string& usageClass, std::int32_t basePriority, std::uint32_t* taskId,
                                     std::uint32_t* queueId) = 0;
  virtual Status UnlockWorkQueue(std::uint32_t queueId) = 0;
  virtual Status CreateAsyncResult(std::shared_ptr<AsyncCallback> callback, std::shared_ptr<AsyncResult>* result) = 0;
  // Runs `result`'s callback once when `event` is signalled; `key` names the item for cancelling.
  virtual Status PutWaitingWorkItem(const std::shared_ptr<Event>& event, std::int32_t priority,
                                    const std::shared_ptr<AsyncResult>& result, std::uint64_t* key) = 0;
  // Asks the queue to drop an item. The item may still run afterwards (its event fired
  // just before, or it is already queued or running), so a callback must check that it
  // is still wanted. kWorkItemNotFound when the queue no longer knows the key.
  virtual Status CancelWorkItem(std::uint64_t key) = 0;
};

}  // namespace platform::coreaudio
