/*
 * Sets up the log file of a run by redirecting stdout, and words the run's first line.
 */
#include "app/RunLog.h"

#include <cstdio>

#include "base/Log.h"
#include "platform/process/LocalFolders.h"

void StartLogFile(const std::string& folder) {
  namespace process = platform::process;
  process::EnsureDirectory(folder);
  const std::string log = process::PathInFolder(folder, kLogFileName);
  // Must come before the freopen: mode "w" empties an existing file, which would lose the previous
  // run's lines.
  if (process::PathExists(log)) (void)process::ReplaceFile(log, process::PathInFolder(folder, kPreviousLogFileName));
  if (std::freopen(log.c_str(), "w", stdout) == nullptr) {
#ifdef _WIN32
    (void)std::freopen("NUL", "w", stdout);
#else
    (void)std::freopen("/dev/null", "w", stdout);
#endif
  }
}

std::string RunStartMessage(const std::string& version, long long secondsSinceEpoch) {
  return "Tarvio Bridge " + version + " started on " + FormatLogDate(secondsSinceEpoch);
}
