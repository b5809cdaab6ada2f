#include <windows.h>

#include <cstdio>

#include "platform/process/ConsoleStreams.h"

namespace platform::process {
namespace {

// Standard output the parent already pointed at a file or a pipe.
bool OutputRedirected() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(out);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

}  // namespace

void AttachConsoleStreams() {
  // Started as a console program, or under a console already: the streams are set up.
  if (GetConsoleWindow() != nullptr) return;
  const bool redirected = OutputRedirected();
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && !AllocConsole()) return;
  // Output the parent redirected stays where it goes (a script reading the log); the
  // console is still attached, so Ctrl+C in it reaches the console control handler.
  if (redirected) return;
  (void)std::freopen("CONIN$", "r", stdin);
  (void)std::freopen("CONOUT$", "w", stdout);
  (void)std::freopen("CONOUT$", "w", stderr);
}

}  // namespace platform::process
