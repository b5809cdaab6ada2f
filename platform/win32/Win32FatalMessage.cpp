#include <windows.h>

#include "platform/process/FatalMessage.h"
#include "platform/win32/Utf.h"

namespace platform::process {

// A message box without an owner window; the calling thread waits until it is closed.
void ShowFatalMessage(const std::string& caption, const std::string& message) {
  MessageBoxW(nullptr, win32::Utf8ToWide(message).c_str(), win32::Utf8ToWide(caption).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace platform::process
