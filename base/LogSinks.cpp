/*
 * Writes finished lines either to standard output or into memory, and lets a scope redirect the
 * log to memory. ScopedLogCapture installs its sink through SetLogSink and hands the previous one
 * back on destruction, so nested captures must end in reverse order.
 */
#include "base/LogSinks.h"

namespace {

void WriteLine(std::FILE* file, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), file);
  std::fputc('\n', file);
  std::fflush(file);
}

}  // namespace

void ConsoleLogSink::Write(LogLevel, std::string_view line) { WriteLine(stdout, line); }

void CapturingLogSink::Write(LogLevel, std::string_view line) {
  // "[HH:MM:SS.mmm] " is 15 characters.
  std::string_view rest = line.size() >= 15 && line.front() == '[' ? line.substr(15) : line;
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(rest);
}

std::vector<std::string> CapturingLogSink::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> CapturingLogSink::Matching(std::string_view text) const {
  std::vector<std::string> found;
  // Lines() returns a copy, so the search runs without holding mutex_.
  for (const std::string& line : Lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// sink_ is declared before previous_, so it is already built when SetLogSink receives it.
ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CapturingLogSink>()), previous_(SetLogSink(sink_)) {}

ScopedLogCapture::~ScopedLogCapture() { SetLogSink(previous_); }
