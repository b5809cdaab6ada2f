/*
 * Passes each queue call on to RTWorkQ and returns its HRESULT as the Status. A waiting item takes
 * two steps: CreateAsyncResult joins our callback to a native result through a COM adapter, then
 * PutWaitingWorkItem binds that result to an event and yields the key that CancelWorkItem takes.
 * No state is kept here, so ids, results and keys stay with the caller.
 */
#include "platform/win32/Win32WorkQueue.h"

#include "platform/win32/Utf.h"
#include "platform/win32/Win32AsyncCallback.h"
#include "platform/win32/Win32Event.h"

namespace platform::win32 {

using namespace coreaudio;

Status Win32WorkQueue::Startup() { return RtwqStartup(); }

Status Win32WorkQueue::Shutdown() { return RtwqShutdown(); }

Status Win32WorkQueue::LockSharedWorkQueue(const std::string& usageClass, std::int32_t basePriority,
                                           std::uint32_t* taskId, std::uint32_t* queueId) {
  if (taskId == nullptr || queueId == nullptr) return kPointer;
  // The task id goes in as well as out: the caller's value is passed on, and both outputs change
  // only on success.
  DWORD task = *taskId;
  DWORD queue = 0;
  const std::wstring wideClass = Utf8ToWide(usageClass);
  const HRESULT hr = RtwqLockSharedWorkQueue(wideClass.c_str(), basePriority, &task, &queue);
  if (SUCCEEDED(hr)) {
    *taskId = task;
    *queueId = queue;
  }
  return hr;
}

Status Win32WorkQueue::UnlockWorkQueue(std::uint32_t queueId) { return RtwqUnlockWorkQueue(queueId); }

Status Win32WorkQueue::CreateAsyncResult(std::shared_ptr<AsyncCallback> callback,
                                         std::shared_ptr<AsyncResult>* result) {
  if (!callback || result == nullptr) return kPointer;
  // Cleared first, so that any later failure leaves the caller with an empty result.
  result->reset();
  auto* adapter = new (std::nothrow) Win32AsyncCallback(callback);
  if (adapter == nullptr) return kOutOfMemory;
  ComPtr<IRtwqAsyncResult> native;
  const HRESULT hr = RtwqCreateAsyncResult(nullptr, adapter, nullptr, native.Put());
  adapter->Release();  // the platform's result holds its own reference
  if (FAILED(hr)) return hr;
  *result = std::make_shared<Win32AsyncResult>(std::move(callback), std::move(native));
  return kOk;
}

Status Win32WorkQueue::PutWaitingWorkItem(const std::shared_ptr<Event>& event, std::int32_t priority,
                                          const std::shared_ptr<AsyncResult>& result, std::uint64_t* key) {
  // A null pointer casts to null, so a missing object and one of another implementation both end
  // in kInvalidArg.
  auto* win32Event = dynamic_cast<Win32Event*>(event.get());
  auto* win32Result = dynamic_cast<Win32AsyncResult*>(result.get());
  if (win32Event == nullptr || win32Result == nullptr || key == nullptr) return kInvalidArg;
  RTWQWORKITEM_KEY itemKey = 0;
  const HRESULT hr = RtwqPutWaitingWorkItem(win32Event->Handle(), priority, win32Result->Native(), &itemKey);
  if (SUCCEEDED(hr)) *key = itemKey;
  return hr;
}

Status Win32WorkQueue::CancelWorkItem(std::uint64_t key) { return RtwqCancelWorkItem(key); }

}  // namespace platform::win32
