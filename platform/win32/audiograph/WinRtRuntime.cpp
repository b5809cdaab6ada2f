/*
 * Gives callers a checked way into the Windows Runtime: combase.dll entry points are looked up on
 * first use, failed HRESULTs become audiograph::RuntimeError with readable text, runtime strings
 * get an owner, and asynchronous operations are waited for within a limit. Creating, reading and
 * deleting strings go through Runtime(), so the first such call triggers the load and meets any
 * load error. StatusText serves the loader as well as ThrowIfFailed, so it must not call Runtime()
 * itself: that would re-enter the static that is still being initialised.
 */
#include "platform/win32/audiograph/WinRtRuntime.h"

#include <asyncinfo.h>

#include "platform/audiograph/RuntimeError.h"
#include "platform/coreaudio/Status.h"
#include "platform/win32/Utf.h"
#include "platform/win32/audiograph/BoundedWait.h"

namespace platform::win32 {

namespace {

// Fn is deduced from the slot, so the signature comes from RuntimeFunctions alone. GetProcAddress
// matches only the name; a wrong declaration there would still load and then break at the call.
template <class Fn>
bool Load(HMODULE module, const char* name, Fn*& slot) {
  slot = reinterpret_cast<Fn*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return slot != nullptr;
}

struct LoadedRuntime {
  RuntimeFunctions functions{};
  HRESULT status = S_OK;
  std::string message;
};

LoadedRuntime LoadRuntime() {
  LoadedRuntime loaded;
  // Never freed: runtime objects may live until the process ends.
  HMODULE combase = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (combase == nullptr) {
    // The error is read before StatusText runs, because further system calls may overwrite the
    // thread's last error.
    loaded.status = HRESULT_FROM_WIN32(GetLastError());
    loaded.message = "The Windows Runtime is not available (combase.dll: " + StatusText(loaded.status) + ")";
    return loaded;
  }
  RuntimeFunctions& f = loaded.functions;
  const char* missing = nullptr;
  if (!Load(combase, "RoInitialize", f.RoInitialize)) missing = "RoInitialize";
  else if (!Load(combase, "RoUninitialize", f.RoUninitialize)) missing = "RoUninitialize";
  else if (!Load(combase, "RoGetActivationFactory", f.RoGetActivationFactory)) missing = "RoGetActivationFactory";
  else if (!Load(combase, "WindowsCreateString", f.WindowsCreateString)) missing = "WindowsCreateString";
  else if (!Load(combase, "WindowsDeleteString", f.WindowsDeleteString)) missing = "WindowsDeleteString";
  else if (!Load(combase, "WindowsGetStringRawBuffer", f.WindowsGetStringRawBuffer))
    missing = "WindowsGetStringRawBuffer";
  // The chain stops at the first missing name, leaving later slots null. The failed status is what
  // keeps such a half-filled table from being handed out by Runtime().
  if (missing != nullptr) {
    loaded.status = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    loaded.message = std::string("The Windows Runtime is not available (combase.dll has no ") + missing + ")";
  }
  return loaded;
}

}  // namespace

const RuntimeFunctions& Runtime() {
  // The failure is stored rather than thrown inside the initialiser: a throwing initialiser would
  // leave the static unset and repeat the load on the next call. This way later calls raise the
  // same stored error.
  static const LoadedRuntime loaded = LoadRuntime();
  if (FAILED(loaded.status)) throw audiograph::RuntimeError(loaded.status, loaded.message);
  return loaded.functions;
}

std::string StatusText(HRESULT hr) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = WideToUtf8(std::wstring(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  // The text gets embedded in longer messages, so "Access is denied.\r\n" becomes "Access is
  // denied". A text made up only of these characters ends up empty and takes the fallback below.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (!text.empty()) return text;
  // Codes this adapter meets where a system (or an emulator) has no message text for them.
  switch (hr) {
    case REGDB_E_CLASSNOTREG:
      return "Class not registered";
    case E_NOTIMPL:
      return "Not implemented";
    case CO_E_NOTINITIALIZED:
      return "The apartment is not initialized";
    default:
      return "hr=0x" + coreaudio::StatusHex(hr);
  }
}

void ThrowIfFailed(HRESULT hr, const std::string& what) {
  if (SUCCEEDED(hr)) return;
  throw audiograph::RuntimeError(hr, what + ": " + StatusText(hr));
}

HString::HString(const std::wstring& text) {
  // The length counts UTF-16 units without the terminator. Empty text gives a null handle, which
  // ToUtf8 turns back into an empty string.
  ThrowIfFailed(Runtime().WindowsCreateString(text.c_str(), static_cast<UINT32>(text.size()), &value_),
                "WindowsCreateString");
}

HString HString::FromUtf8(const std::string& text) { return HString(Utf8ToWide(text)); }

HString& HString::operator=(HString&& other) noexcept {
  // Without this check a self-move would delete the string and lose it.
  if (this != &other) {
    Reset();
    value_ = other.value_;
    other.value_ = nullptr;
  }
  return *this;
}

void HString::Reset() {
  // A non-null string was made by the loaded runtime, so Runtime() cannot fail here.
  if (value_ != nullptr) Runtime().WindowsDeleteString(value_);
  value_ = nullptr;
}

std::string HString::ToUtf8() const {
  if (value_ == nullptr) return {};
  UINT32 length = 0;
  const WCHAR* raw = Runtime().WindowsGetStringRawBuffer(value_, &length);
  if (raw == nullptr || length == 0) return {};
  return WideToUtf8(std::wstring(raw, length));
}

void AwaitCompletion(::IUnknown* operation, const std::string& what, std::chrono::milliseconds limit) {
  ComPtr<::IAsyncInfo> info;
  ThrowIfFailed(operation->QueryInterface(__uuidof(::IAsyncInfo), info.PutVoid()), what + " (IAsyncInfo)");
  HRESULT statusError = S_OK;
  const WaitOutcome outcome = WaitBounded(
      [&]() {
        ::AsyncStatus status = ::AsyncStatus::Started;
        const HRESULT hr = info->get_Status(&status);
        if (FAILED(hr)) {
          // Keeps the reason when the status query itself fails, so the Error case below can tell
          // this from an operation that ended in error.
          statusError = hr;
          return AsyncState::Error;
        }
        switch (status) {
          case ::AsyncStatus::Completed:
            return AsyncState::Completed;
          case ::AsyncStatus::Canceled:
            return AsyncState::Canceled;
          case ::AsyncStatus::Error:
            return AsyncState::Error;
          // Started, and any value not listed, counts as still running, so the time limit decides.
          default:
            return AsyncState::Started;
        }
      },
      limit);
  switch (outcome) {
    case WaitOutcome::Completed:
      return;
    case WaitOutcome::Error: {
      HRESULT code = statusError;
      // A failed status query keeps its own code. Otherwise the operation is asked: if it reports
      // E_ACCESSDENIED, that is raised; if the query fails or yields S_OK, E_FAIL takes its place.
      // The code is therefore a failure in every case, and ThrowIfFailed below does throw. It has
      // to be read before Close.
      if (SUCCEEDED(code) && (FAILED(info->get_ErrorCode(&code)) || SUCCEEDED(code))) code = E_FAIL;
      info->Close();
      ThrowIfFailed(code, what);
      return;
    }
    case WaitOutcome::Canceled:
      info->Close();
      ThrowIfFailed(E_ABORT, what + " was cancelled");
      return;
    case WaitOutcome::TimedOut:
      // Cancel only requests the stop; the error is raised without waiting for the operation to
      // acknowledge it.
      info->Cancel();
      throw audiograph::RuntimeError(HRESULT_FROM_WIN32(ERROR_TIMEOUT),
                                     what + " did not complete within " + std::to_string(limit.count()) + " ms");
  }
}

}  // namespace platform::win32
