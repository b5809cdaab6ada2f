/*
 * Writes time-stamped log lines to standard output, one at a time under a shared mutex.
 */
#include "app/Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {
std::mutex g_logMutex;
}

// Both platform calls fill a caller's buffer, so threads share no static tm. Milliseconds are
// padded to three digits: 7 gives ".007".
std::string FormatLogTimestamp(long long secondsSinceEpoch, int milliseconds) {
  std::time_t seconds = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char clock[16];
  std::strftime(clock, sizeof(clock), "%H:%M:%S", &local);
  char stamp[24];
  std::snprintf(stamp, sizeof(stamp), "%s.%03d", clock, milliseconds);
  return stamp;
}

void Log(const char* level, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  // Taken under the lock so that lines come out in time-stamp order.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const std::string stamp = FormatLogTimestamp(ms / 1000, static_cast<int>(ms % 1000));
  std::fprintf(stdout, "[%s] %-5s %s\n", stamp.c_str(), level, message.c_str());
  // Flushed per line, so a line is handed to the system before the call returns, even when output
  // is a file.
  std::fflush(stdout);
}
