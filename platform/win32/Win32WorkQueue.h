#pragma once

#include <windows.h>

#include <rtworkq.h>

#include "platform/coreaudio/WorkQueue.h"
#include "platform/win32/ComPtr.h"

namespace platform::win32 {

// The platform's result object for one waiting work item, carried inside ours.
class Win32AsyncResult : public coreaudio::AsyncResult {
 public:
  Win32AsyncResult(std::shared_ptr<coreaudio::AsyncCallback> callback, ComPtr<IRtwqAsyncResult> result)
      : AsyncResult(std::move(callback)), result_(std::move(result)) {}
  IRtwqAsyncResult* Native() const { return result_.Get(); }
  coreaudio::Status GetStatus() const override { return result_ ? result_->GetStatus() : coreaudio::kPointer; }

 private:
  ComPtr<IRtwqAsyncResult> result_;
};

// The real-time work queue (RTWorkQ): the shared "Pro Audio" queue, MMCSS-scheduled by
// the platform, with waiting work items on kernel events.
class Win32WorkQueue : public coreaudio::WorkQueue {
 public:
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
};

}  // namespace platform::win32
