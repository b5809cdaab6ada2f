/*
 * Turns each message into one stamped line and hands it to the installed sink. Log reads the
 * clock, formats the stamp and level, and calls the sink's Write, all while holding g_logMutex.
 * SetLogSink swaps the sink under the same mutex, so once it returns no further line reaches the
 * old one. That mutex is not recursive, so a sink's Write must not call Log or SetLogSink.
 */
#include "base/Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/LogSinks.h"

namespace {

std::mutex g_logMutex;

// Built on first use, so a line logged during static initialisation still finds a sink. Callers
// hold g_logMutex while they use the reference.
std::shared_ptr<LogSink>& CurrentSink() {
  static std::shared_ptr<LogSink> sink = std::make_shared<ConsoleLogSink>();
  return sink;
}

}  // namespace

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink) {
  // Null is replaced here so that the stored pointer is never null and Log can call Write without
  // a check.
  if (!sink) sink = std::make_shared<ConsoleLogSink>();
  std::lock_guard<std::mutex> lock(g_logMutex);
  // After the swap the parameter holds the previous sink, which is what gets returned.
  std::swap(CurrentSink(), sink);
  return sink;
}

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

std::string FormatLogDate(long long secondsSinceEpoch) {
  std::time_t seconds = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
  std::tm utc{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
  gmtime_s(&utc, &seconds);
#else
  localtime_r(&seconds, &local);
  gmtime_r(&seconds, &utc);
#endif
  // The offset from the two broken-down times themselves (strftime's %z names the zone
  // instead on Windows); the days differ by at most one, across a year's end as well.
  int dayDifference = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) dayDifference = local.tm_year > utc.tm_year ? 1 : -1;
  // With UTC+01:00 at 23:30 UTC on 31 December, local time is 00:30 on 1 January: 1440 + (0 - 23)
  // * 60 + 0 = 60 minutes.
  const int offsetMinutes = dayDifference * 24 * 60 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
  // The sign is printed separately, so the division and remainder need a positive number: -210
  // gives "-03:30".
  const int magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[48];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d (UTC%c%02d:%02d)", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

void Log(LogLevel level, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  // Taken under the lock so that lines come out in time-stamp order.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const std::string stamp = FormatLogTimestamp(ms / 1000, static_cast<int>(ms % 1000));
  char head[40];
  // Only the fixed-width head goes through the buffer (21 characters); the message is appended as
  // a string, so its length is not limited.
  std::snprintf(head, sizeof(head), "[%s] %-5s ", stamp.c_str(), LogLevelName(level));
  CurrentSink()->Write(level, std::string(head) + message);
}
