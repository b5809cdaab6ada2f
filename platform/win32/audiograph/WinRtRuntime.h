#pragma once

#include <windows.h>

#include <hstring.h>
#include <inspectable.h>
#include <roapi.h>

#include <chrono>
#include <string>

#include "platform/win32/ComPtr.h"

namespace platform::win32 {

// The Windows Runtime entry points, taken from combase.dll at run time: a system without the
// runtime (or an emulator with a partial one) then reports an error where AudioGraph is asked
// for, instead of the program failing to start on a missing import.
struct RuntimeFunctions {
  HRESULT(WINAPI* RoInitialize)(RO_INIT_TYPE type);
  void(WINAPI* RoUninitialize)();
  HRESULT(WINAPI* RoGetActivationFactory)(HSTRING classId, REFIID iid, void** factory);
  HRESULT(WINAPI* WindowsCreateString)(const WCHAR* text, UINT32 length, HSTRING* string);
  HRESULT(WINAPI* WindowsDeleteString)(HSTRING string);
  const WCHAR*(WINAPI* WindowsGetStringRawBuffer)(HSTRING string, UINT32* length);
};

// Loaded once per process; raises audiograph::RuntimeError when combase.dll or one of the
// entry points is missing.
const RuntimeFunctions& Runtime();

// Raises audiograph::RuntimeError(hr, what + ": " + the system's text for hr) when hr fails.
void ThrowIfFailed(HRESULT hr, const std::string& what);
// The system's text for a status, without the trailing line break ("" when it has none).
std::string StatusText(HRESULT hr);

// Owns one runtime string.
class HString {
 public:
  HString() = default;
  explicit HString(const std::wstring& text);
  static HString FromUtf8(const std::string& text);
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HString(HString&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  HString& operator=(HString&& other) noexcept;
  ~HString() { Reset(); }

  HSTRING Get() const { return value_; }
  HSTRING* Put() {
    Reset();
    return &value_;
  }
  void Reset();
  std::string ToUtf8() const;

 private:
  HSTRING value_ = nullptr;  // null is the empty string
};

// Another interface of an object; raises RuntimeError naming `what` when it has none.
template <class T>
ComPtr<T> QueryAs(::IUnknown* object, const char* what) {
  ComPtr<T> result;
  ThrowIfFailed(object->QueryInterface(T::kIid, result.PutVoid()), what);
  return result;
}
// The same, or empty when the object lacks it.
template <class T>
ComPtr<T> TryQueryAs(::IUnknown* object) {
  ComPtr<T> result;
  if (FAILED(object->QueryInterface(T::kIid, result.PutVoid()))) result.Reset();
  return result;
}

// The same object through its IInspectable base (every runtime interface derives from it).
template <class T>
ComPtr<::IInspectable> AsInspectable(T* object) {
  if (object != nullptr) object->AddRef();
  return ComPtr<::IInspectable>::Adopt(object);
}

// A runtime class's activation factory (or statics) interface. A class the system does not
// have (REGDB_E_CLASSNOTREG) raises RuntimeError with "<class> is not available: ...".
template <class T>
ComPtr<T> GetActivationFactory(const wchar_t* className) {
  const RuntimeFunctions& runtime = Runtime();
  HString name{std::wstring(className)};
  ComPtr<T> factory;
  const HRESULT hr = runtime.RoGetActivationFactory(name.Get(), T::kIid, factory.PutVoid());
  ThrowIfFailed(hr, name.ToUtf8() + " is not available");
  return factory;
}

// How long a runtime operation may take before it counts as failed: below the backend
// command's own 5 s bound, so the command still answers with the error.
inline constexpr std::chrono::milliseconds kAsyncLimit{4000};

// Waits (bounded) for an IAsyncOperation<T> and returns its result. An operation that fails
// raises its error code, one that does not finish in time is cancelled and raises
// HRESULT_FROM_WIN32(ERROR_TIMEOUT), each with `what` in the message.
template <class Result, class Operation>
ComPtr<Result> AwaitResult(Operation* operation, const std::string& what,
                           std::chrono::milliseconds limit = kAsyncLimit);

// The common part of AwaitResult: waits for the operation's IAsyncInfo, raises on failure.
void AwaitCompletion(::IUnknown* operation, const std::string& what, std::chrono::milliseconds limit);

template <class Result, class Operation>
ComPtr<Result> AwaitResult(Operation* operation, const std::string& what, std::chrono::milliseconds limit) {
  AwaitCompletion(operation, what, limit);
  ComPtr<Result> result;
  ThrowIfFailed(operation->GetResults(result.Put()), what);
  return result;
}

}  // namespace platform::win32
