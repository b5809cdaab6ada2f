#pragma once

#include <windows.h>

#include <objbase.h>
#include <objidl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>

#include "platform/win32/ComPtr.h"
#include "platform/win32/audiograph/HandlerGate.h"

namespace platform::win32 {

// Our implementation of a TypedEventHandler<TSender, TArgs> delegate (`Interface` is one of
// the instantiations in WinRtAbi.h). It is agile (IAgileObject, and IMarshal through the
// free-threaded marshaler), so the runtime calls it directly on the graph's thread. Each call
// passes two gates: the delegate's own, closed when it is revoked, and one shared by every
// handler of a graph, closed while the graph is stopped; a closed gate turns a late call
// from the runtime into a no-op. Exceptions never cross the ABI.
template <class Interface, class TSender, class TArgs>
class TypedHandler final : public Interface {
 public:
  using Callback = std::function<void(TSender* sender, TArgs* args)>;

  static ComPtr<TypedHandler> Create(Callback callback, std::shared_ptr<HandlerGate> sharedGate) {
    return ComPtr<TypedHandler>::Adopt(new TypedHandler(std::move(callback), std::move(sharedGate)));
  }

  // Refuses further calls and waits for a running one; afterwards the callback never runs.
  void Detach() noexcept { ownGate_.Close(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, __uuidof(::IUnknown)) || IsEqualGUID(iid, Interface::kIid) ||
        IsEqualGUID(iid, __uuidof(::IAgileObject))) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    if (IsEqualGUID(iid, __uuidof(::IMarshal))) {
      ::IUnknown* marshaler = FreeThreadedMarshaler();
      return marshaler != nullptr ? marshaler->QueryInterface(iid, object) : E_NOINTERFACE;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE Invoke(TSender* sender, TArgs* args) override {
    GatePass own(ownGate_);
    if (!own) return S_OK;
    GatePass shared(*sharedGate_);
    if (!shared) return S_OK;
    try {
      callback_(sender, args);
    } catch (...) {
      // The callback reports its own errors; nothing may unwind into the runtime.
    }
    return S_OK;
  }

 private:
  TypedHandler(Callback callback, std::shared_ptr<HandlerGate> sharedGate)
      : callback_(std::move(callback)), sharedGate_(std::move(sharedGate)) {}
  ~TypedHandler() {
    if (::IUnknown* marshaler = marshaler_.load()) marshaler->Release();
  }

  // Created on first request, aggregated with this object as its controlling unknown.
  ::IUnknown* FreeThreadedMarshaler() {
    ::IUnknown* current = marshaler_.load();
    if (current != nullptr) return current;
    ::IUnknown* created = nullptr;
    if (FAILED(CoCreateFreeThreadedMarshaler(static_cast<Interface*>(this), &created))) return nullptr;
    if (!marshaler_.compare_exchange_strong(current, created)) {
      created->Release();
      return current;
    }
    return created;
  }

  std::atomic<ULONG> refs_{1};
  Callback callback_;
  std::shared_ptr<HandlerGate> sharedGate_;
  HandlerGate ownGate_;
  std::atomic<::IUnknown*> marshaler_{nullptr};
};

}  // namespace platform::win32
