/*
 * Wraps a kernel event that wakes one waiter per signal; if creation failed, Set does nothing and
 * Wait returns false at once.
 */
#include "platform/win32/Win32Event.h"

namespace platform::win32 {

Win32Event::Win32Event() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

Win32Event::~Win32Event() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

void Win32Event::Set() {
  if (handle_ != nullptr) SetEvent(handle_);
}

bool Win32Event::Wait(std::chrono::milliseconds timeout) {
  if (handle_ == nullptr) return false;
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  // A wait is never endless: 5000000000 ms becomes INFINITE - 1, and a negative timeout just
  // polls.
  const DWORD wait = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  return WaitForSingleObject(handle_, wait) == WAIT_OBJECT_0;
}

}  // namespace platform::win32
