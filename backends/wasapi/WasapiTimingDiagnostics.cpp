/*
 * Measures how regularly render periods arrive and turns a bad window into one warning line. Each
 * period's counter reading is compared with the previous one, and the interval is classed against
 * the length of the buffer. Tallies build up until the window ends, then travel as plain numbers
 * in a log record, from which the text is built later. Reset must run before a new stream's first
 * period, or the gap between streams would count as an interval.
 */
#include "backends/wasapi/WasapiTimingDiagnostics.h"

#include <algorithm>
#include <cstdio>

#include "base/Log.h"
#include "base/RealtimeLog.h"

namespace {

// Default general form with 6 significant digits: 10 -> "10", 2.6666... -> "2.66667".
std::string General(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

// Adding 0.5 before the truncating cast rounds 2.5 to 3; the value must not be negative.
std::string RoundedHalfUp(double value) { return std::to_string(static_cast<unsigned long long>(value + 0.5)); }

std::string FormatReport(const RealtimeLogRecord& r) {
  return WasapiTimingDiagnostics::BuildReport(r.label, r.counts[0], r.counts[1], r.counts[2], r.values[0], r.values[1],
                                              r.flag);
}

}  // namespace

void WasapiTimingDiagnostics::Reset() {
  lastValid_ = false;
  periods_ = 0;
  long_ = 0;
  short_ = 0;
  worst_ = 0.0;
}

void WasapiTimingDiagnostics::OnRenderPeriod(std::int64_t counter, std::uint64_t tickMs, std::uint32_t bufferFrames,
                                             std::uint32_t sampleRate, const char* mode, bool captureOpen) {
  if (!Measures(sampleRate)) return;
  // The first period after a reset has no predecessor, so it only starts the window and stores its
  // counter.
  if (!lastValid_) {
    windowStart_ = tickMs;
  } else {
    const double interval = static_cast<double>(counter - last_) * 1000.0 / static_cast<double>(frequency_);
    // 480 frames at 48000 Hz give 10 ms, so an interval over 15 ms counts as long and one under 5
    // ms as short.
    const double expected = static_cast<double>(bufferFrames) * 1000.0 / sampleRate;
    ++periods_;
    if (interval > 1.5 * expected) {
      ++long_;
      worst_ = std::max(worst_, interval);
    }
    if (interval < 0.5 * expected) ++short_;
    if (tickMs - windowStart_ >= kWindowMs) {
      // A window without long periods is dropped silently, however many short ones it had.
      if (long_ > 0) {
        // This runs in the render work item: the line is built later, on the log thread.
        RealtimeLogRecord record;
        record.level = LogLevel::Warn;
        record.format = &FormatReport;
        record.label = mode;
        record.flag = captureOpen;
        // The slot order must match what FormatReport reads back.
        record.counts[0] = periods_;
        record.counts[1] = long_;
        record.counts[2] = short_;
        record.values[0] = expected;
        record.values[1] = worst_;
        PostRealtimeLog(record);
      }
      periods_ = 0;
      long_ = 0;
      short_ = 0;
      worst_ = 0.0;
      windowStart_ = tickMs;
    }
  }
  last_ = counter;
  lastValid_ = true;
}

std::string WasapiTimingDiagnostics::BuildReport(const char* mode, std::uint32_t periods, std::uint32_t longPeriods,
                                                 std::uint32_t shortPeriods, double expectedMs, double worstMs,
                                                 bool captureOpen) {
  // Both counts must be nonzero; the caller ensures it, since each long period is also counted as
  // a period.
  const double longPct = longPeriods * 100.0 / periods;
  const double shortPct = shortPeriods * 100.0 / periods;
  std::string text = std::string("WasapiBackend[") + mode + "]: " + std::to_string(longPeriods) + " of " +
                     std::to_string(periods) + " render periods (" + RoundedHalfUp(longPct) +
                     "%) ran long in the last " + std::to_string(kWindowMs / 1000) + "s -- expected ~" +
                     General(expectedMs) + "ms, worst " + General(worstMs) + "ms.";
  // Many short intervals beside the long ones point to bursts, so this test comes before the one
  // for plain lateness.
  if (shortPct >= 20.0) {
    // One long gap is taken to precede each burst: 500 periods with 100 long ones give bursts of
    // 5, or 50 ms at 10 ms each.
    const double burst = static_cast<double>(periods) / longPeriods;
    text += ' ' + RoundedHalfUp(shortPct) +
            "% of intervals were also far SHORTER than the period, i.e. this endpoint delivers in bursts of ~" +
            RoundedHalfUp(burst) + " periods (~" + General(burst * expectedMs) +
            "ms of audio) rather than one per period. No audio is being lost and the buffer size is not the cause, "
            "so changing it will not help; what it costs is timing granularity, since nothing can be placed more "
            "precisely than one burst.";
    if (!captureOpen) {
      text +=
          " On this class of codec, opening a capture stream on the same device removes the bursting entirely "
          "-- try opening one alongside playback.";
    }
  } else if (longPct >= 2.0) {
    text +=
        " Intervals are long without being short elsewhere, so this endpoint is genuinely not sustaining the "
        "period its driver advertised. Onboard codecs commonly do this in exclusive mode -- try a shared-mode "
        "backend for this device.";
  }
  return text;
}
