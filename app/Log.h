#pragma once

#include <string>

// One time-stamped line per call on standard output: "[HH:MM:SS.mmm] LEVEL message".
// Levels are exactly "INFO", "WARN" and "ERROR". Callable from any thread.
void Log(const char* level, const std::string& message);

// The time stamp of a line for the given wall-clock time (local time, milliseconds truncated).
std::string FormatLogTimestamp(long long secondsSinceEpoch, int milliseconds);
