#pragma once

#include <windows.h>

#include "platform/coreaudio/Event.h"

namespace platform::win32 {

// An auto-reset kernel event; the audio client signals it and the work queue waits on it.
class Win32Event : public coreaudio::Event {
 public:
  // Check Handle() for failure.
  Win32Event();
  ~Win32Event() override;
  Win32Event(const Win32Event&) = delete;
  Win32Event& operator=(const Win32Event&) = delete;

  void Set() override;
  bool Wait(std::chrono::milliseconds timeout) override;

  HANDLE Handle() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace platform::win32
