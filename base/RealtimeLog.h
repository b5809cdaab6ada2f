#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/Log.h"

// Logging from audio threads. A render or capture period must not format a line, allocate
// or wait on the log's lock, so it fills a fixed-size record and posts it to a bounded
// lock-free queue; a normal thread turns records into lines later (the "log" thread of a
// RealtimeLogPump, or a test calling DrainRealtimeLog).
struct RealtimeLogRecord {
  // Builds the message on the draining thread.
  using Formatter = std::string (*)(const RealtimeLogRecord&);

  LogLevel level = LogLevel::Info;
  Formatter format = nullptr;
  const char* label = nullptr;  // only strings with static storage (a mode name, a prefix)
  bool flag = false;
  std::uint32_t counts[4] = {};
  double values[4] = {};
  char text[160] = {};  // copied in, cut to fit

  // Copies `value` into `text`, cut to fit; never allocates.
  void SetText(std::string_view value) noexcept;

  // A formatter for the common case: the label followed by the text.
  static std::string LabelAndText(const RealtimeLogRecord& record);
};

// Queues the record without allocating, locking or waiting. When the queue is full the
// record is dropped and counted; the next drain says how many were lost.
bool PostRealtimeLog(const RealtimeLogRecord& record) noexcept;

// Logs every queued record on the calling thread, oldest first, after one WARN line for
// records dropped since the last drain, if any. Returns the number of records logged.
std::size_t DrainRealtimeLog();

// The "log" thread: drains the queue whenever records arrive. The program keeps one for
// its whole run; its destructor drains what is left and stops the thread.
class RealtimeLogPump {
 public:
  RealtimeLogPump();
  ~RealtimeLogPump();
  RealtimeLogPump(const RealtimeLogPump&) = delete;
  RealtimeLogPump& operator=(const RealtimeLogPump&) = delete;

 private:
  void Run();

  std::atomic<bool> stop_{false};
  std::thread thread_;
};
