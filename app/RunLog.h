#pragma once

#include <string>

// The background (tray) mode's log: bridge.log in the settings folder, a fresh file per
// run, with the previous run's log kept beside it as bridge.log.1 so that the log of a
// run that went wrong can still be sent after the next start.
constexpr const char* kLogFileName = "bridge.log";
constexpr const char* kPreviousLogFileName = "bridge.log.1";

// Moves bridge.log to bridge.log.1 (replacing an older one), then points standard output
// at a new bridge.log. When the log cannot be opened, output is discarded.
void StartLogFile(const std::string& folder);

// A run's first log line: the stamps of the lines carry only the time of day.
std::string RunStartMessage(const std::string& version, long long secondsSinceEpoch);
