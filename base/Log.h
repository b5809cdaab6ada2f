#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The program's log: one time-stamped line per call, "[HH:MM:SS.mmm] LEVEL message" with
// the level padded to five characters. Callable from any normal thread; audio threads post
// a RealtimeLogRecord instead (base/RealtimeLog.h), so they never format or write a line.

enum class LogLevel : std::uint8_t { Info, Warn, Error };

// "INFO", "WARN" or "ERROR".
const char* LogLevelName(LogLevel level);

// Where finished lines go. Write is called under the log's lock, one line at a time, in
// time-stamp order.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // `line` is the whole line without its newline.
  virtual void Write(LogLevel level, std::string_view line) = 0;
};

void Log(LogLevel level, const std::string& message);

// Lines go to `sink` from now on; a null sink means the console (standard output, the
// default). Returns the sink that was installed.
std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink);

// The time stamp of a line for the given wall-clock time (local time, milliseconds truncated).
std::string FormatLogTimestamp(long long secondsSinceEpoch, int milliseconds);

// The local date of that time with the offset of local time from UTC, "2026-12-14
// (UTC+01:00)": the lines' stamps carry no date, so each run's first line says it.
std::string FormatLogDate(long long secondsSinceEpoch);
