#include <windows.h>

#include <mutex>

#include "platform/process/StopSignals.h"

namespace platform::process {
namespace {

// The watcher whose handler is installed; the system runs the handler on a thread of
// its own for each console event.
std::mutex g_mutex;
StopSignalWatcher* g_watcher = nullptr;
std::function<void()>* g_onStop = nullptr;

BOOL WINAPI ConsoleCtrlHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_onStop != nullptr && *g_onStop) (*g_onStop)();
      return TRUE;
    }
    default:
      return FALSE;  // log-off and anything else: the system's default handling
  }
}

}  // namespace

// Console control events stand in for the signals: nothing to block.
void BlockStopSignals() {}

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_watcher = this;
    g_onStop = &onStop_;
  }
  SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
}

StopSignalWatcher::~StopSignalWatcher() {
  SetConsoleCtrlHandler(ConsoleCtrlHandler, FALSE);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_watcher == this) {
    g_watcher = nullptr;
    g_onStop = nullptr;
  }
}

}  // namespace platform::process
