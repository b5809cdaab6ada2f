#include "platform/win32/Win32AsyncCallback.h"

namespace platform::win32 {
namespace {

// What our callback sees of one invocation: its status, taken from the platform's
// result. Built on the stack of the queue's thread; copying the callback pointer only
// bumps a reference count, so a work item still allocates nothing.
class InvokedResult final : public coreaudio::AsyncResult {
 public:
  InvokedResult(const std::shared_ptr<coreaudio::AsyncCallback>& callback, IRtwqAsyncResult* result)
      : AsyncResult(callback), result_(result) {}
  coreaudio::Status GetStatus() const override { return result_ ? result_->GetStatus() : coreaudio::kOk; }

 private:
  IRtwqAsyncResult* result_;
};

}  // namespace

Win32AsyncCallback::Win32AsyncCallback(std::shared_ptr<coreaudio::AsyncCallback> callback)
    : callback_(std::move(callback)) {}

HRESULT STDMETHODCALLTYPE Win32AsyncCallback::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == __uuidof(IUnknown) || iid == __uuidof(IRtwqAsyncCallback)) {
    *object = static_cast<IRtwqAsyncCallback*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE Win32AsyncCallback::AddRef() { return references_.fetch_add(1) + 1; }

ULONG STDMETHODCALLTYPE Win32AsyncCallback::Release() {
  const ULONG left = references_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT STDMETHODCALLTYPE Win32AsyncCallback::GetParameters(DWORD* flags, DWORD* queue) {
  std::uint32_t f = 0;
  std::uint32_t q = 0;
  const coreaudio::Status status = callback_->GetParameters(&f, &q);
  if (flags) *flags = f;
  if (queue) *queue = q;
  return status;
}

HRESULT STDMETHODCALLTYPE Win32AsyncCallback::Invoke(IRtwqAsyncResult* result) {
  InvokedResult invoked(callback_, result);
  return callback_->Invoke(invoked);
}

}  // namespace platform::win32
