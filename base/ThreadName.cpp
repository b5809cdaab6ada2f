#include "base/ThreadName.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

void SetCurrentThreadName(const char* name) {
  // pthread_setname_np refuses (ERANGE) a name longer than the kernel's 16-byte buffer
  // instead of shortening it, so cut it here; Windows gets the same short name.
  char shortName[16] = {};
  std::strncpy(shortName, name, sizeof(shortName) - 1);
#ifdef _WIN32
  // SetThreadDescription is in kernel32 since Windows 10 1607 but not in mingw-w64's
  // headers; looked up once, and a system without it leaves threads unnamed.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription =
      reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                                                                      "SetThreadDescription")));
  if (setDescription == nullptr) return;
  wchar_t wideName[16] = {};
  MultiByteToWideChar(CP_UTF8, 0, shortName, -1, wideName, 16);
  setDescription(GetCurrentThread(), wideName);
#else
  pthread_setname_np(pthread_self(), shortName);
#endif
}
