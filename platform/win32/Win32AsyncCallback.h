#pragma once

#include <windows.h>

#include <rtworkq.h>

#include <atomic>
#include <memory>

#include "platform/coreaudio/WorkQueue.h"

namespace platform::win32 {

// The platform-facing callback object of a waiting work item: reference-counted as the
// queue expects, forwarding to our AsyncCallback. The queue may call Invoke after the
// item was cancelled and after our own result object is gone; the callback is kept
// alive by this object, so such a late call reaches a callback that can still refuse it.
class Win32AsyncCallback final : public IRtwqAsyncCallback {
 public:
  explicit Win32AsyncCallback(std::shared_ptr<coreaudio::AsyncCallback> callback);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetParameters(DWORD* flags, DWORD* queue) override;
  HRESULT STDMETHODCALLTYPE Invoke(IRtwqAsyncResult* result) override;

 private:
  ~Win32AsyncCallback() = default;

  std::atomic<ULONG> references_{1};
  const std::shared_ptr<coreaudio::AsyncCallback> callback_;
};

}  // namespace platform::win32
