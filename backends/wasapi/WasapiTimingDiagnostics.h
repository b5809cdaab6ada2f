#pragma once

#include <cstdint>
#include <string>

// Times the interval between render work items and, once per 5-second window in which
// some period ran long, logs one WARN line telling late endpoints from bursting ones.
// Lives on the render side and is used only under the render mutex.
class WasapiTimingDiagnostics {
 public:
  static constexpr std::uint64_t kWindowMs = 5000;

  explicit WasapiTimingDiagnostics(std::int64_t counterFrequency) : frequency_(counterFrequency) {}

  // At every successful playback open.
  void Reset();
  // False when nothing can be measured (no counter, or no sample rate); the caller then
  // does not even read the clocks.
  bool Measures(std::uint32_t sampleRate) const { return frequency_ > 0 && sampleRate != 0; }
  // One render period starting now (`counter` in counter ticks, `tickMs` the 64-bit
  // millisecond tick count). Posts the window's report to the real-time log when one is
  // due (nothing is formatted here); `mode` must be a string with static storage.
  void OnRenderPeriod(std::int64_t counter, std::uint64_t tickMs, std::uint32_t bufferFrames, std::uint32_t sampleRate,
                      const char* mode, bool captureOpen);

  // The report line for a finished window.
  static std::string BuildReport(const char* mode, std::uint32_t periods, std::uint32_t longPeriods,
                                 std::uint32_t shortPeriods, double expectedMs, double worstMs, bool captureOpen);

 private:
  const std::int64_t frequency_;
  std::int64_t last_ = 0;
  bool lastValid_ = false;
  std::uint64_t windowStart_ = 0;
  std::uint32_t periods_ = 0;
  std::uint32_t long_ = 0;
  std::uint32_t short_ = 0;
  double worst_ = 0.0;
};
