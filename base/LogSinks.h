#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"

// Standard output, flushed after every line (tray mode points standard output at
// bridge.log, so this is also the log file there).
class ConsoleLogSink : public LogSink {
 public:
  void Write(LogLevel level, std::string_view line) override;
};

// Keeps the lines for a test to read, without their time stamps: "LEVEL message" with
// the level padded to five, as a reader of the log sees it after the stamp.
class CapturingLogSink : public LogSink {
 public:
  void Write(LogLevel level, std::string_view line) override;
  std::vector<std::string> Lines() const;
  // Lines that contain `text`.
  std::vector<std::string> Matching(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a capturing sink for its lifetime and puts the previous sink back after.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  const CapturingLogSink& Sink() const { return *sink_; }
  std::vector<std::string> Lines() const { return sink_->Lines(); }

 private:
  std::shared_ptr<CapturingLogSink> sink_;
  std::shared_ptr<LogSink> previous_;
};
