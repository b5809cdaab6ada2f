/*
 * Checks how log text is formatted and where it goes. The timestamp and date tests turn one fixed
 * local calendar day into epoch seconds, so the expected text does not depend on the machine's
 * time zone. The line tests read back captured standard output, where lines go unless a
 * ScopedLogCapture is alive to take them. The date test changes the TZ variable of the whole
 * process and must put it back before it ends, or later tests would run in the wrong zone.
 */
#include "base/Log.h"

#include <gtest/gtest.h>

#include "base/LogSinks.h"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// tm_year counts from 1900 and tm_mon from 0, so 126, 11 and 13 mean 2026-12-13. With tm_isdst at
// -1, mktime works out itself whether daylight saving time applies.
long long LocalSeconds(int h, int m, int s) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 13;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&t));
}

TEST(LogTimestamp, HoursMinutesSecondsAndZeroPaddedMilliseconds) {
  EXPECT_EQ(FormatLogTimestamp(LocalSeconds(9, 5, 3), 7), "09:05:03.007");
  EXPECT_EQ(FormatLogTimestamp(LocalSeconds(23, 59, 59), 999), "23:59:59.999");
  EXPECT_EQ(FormatLogTimestamp(LocalSeconds(0, 0, 0), 0), "00:00:00.000");
}

TEST(LogDate, LocalDateWithTheOffsetFromUtc) {
  // Only the date and the blank after it are compared, since the offset that follows depends on
  // the machine's zone.
  EXPECT_EQ(FormatLogDate(LocalSeconds(0, 0, 1)).substr(0, 11), "2026-12-13 ");
  EXPECT_EQ(FormatLogDate(LocalSeconds(23, 59, 59)).substr(0, 11), "2026-12-13 ");
#ifndef _WIN32
  // Zones east and west of Greenwich, a half-hour one, and instants whose UTC date (or
  // year) differs from the local one.
  struct Case {
    const char* tz;
    long long utcSeconds;
    const char* expected;
  };
  const long long newYear2027 = 1798761600;  // 2027-01-01 00:00:00 UTC
  // POSIX TZ strings count the offset westwards, so "EST5" is UTC-05:00 and "IST-5:30" is
  // UTC+05:30. For "NZST-12", 13:00 UTC on January 1 is 01:00 on January 2.
  const Case cases[] = {
      {"UTC0", newYear2027, "2027-01-01 (UTC+00:00)"},
      {"EST5", newYear2027, "2026-12-31 (UTC-05:00)"},
      {"IST-5:30", newYear2027 - 3600, "2027-01-01 (UTC+05:30)"},
      {"NZST-12", newYear2027 + 13 * 3600, "2027-01-02 (UTC+12:00)"},
      {"HST10", newYear2027 + 9 * 3600, "2026-12-31 (UTC-10:00)"},
  };
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned; after the loop, saved
  // is only compared with null.
  const std::string previous = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(FormatLogDate(c.utcSeconds), c.expected) << c.tz;
  }
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
#endif
}

TEST(LogLine, LevelIsPaddedToFiveAndFollowedByOneBlank) {
  testing::internal::CaptureStdout();
  Log(LogLevel::Info, "Shutting down...");
  Log(LogLevel::Error, "boom");
  Log(LogLevel::Warn, "");
  const std::string out = testing::internal::GetCapturedStdout();
  // regex_match must cover the entire output, so a surplus line or a missing blank fails. The
  // empty message still yields its level, padding and newline.
  const std::regex line(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] INFO  Shutting down\.\.\.\n)"
                        R"(\[\d\d:\d\d:\d\d\.\d\d\d\] ERROR boom\n)"
                        R"(\[\d\d:\d\d:\d\d\.\d\d\d\] WARN  \n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(LogLine, ConcurrentCallersNeverInterleaveWithinALine) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter, so a line mixing two threads matches none of the four
      // alternatives below. The total of 4 x 200 = 800 shows that no line got lost.
      const std::string msg(200, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) Log(LogLevel::Info, msg);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream out(testing::internal::GetCapturedStdout());
  const std::regex whole(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] INFO  (a{200}|b{200}|c{200}|d{200}))");
  std::string l;
  int count = 0;
  while (std::getline(out, l)) {
    ASSERT_TRUE(std::regex_match(l, whole)) << l;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST(LogSink, ACapturingSinkTakesTheLinesAndThePreviousSinkComesBack) {
  testing::internal::CaptureStdout();
  {
    ScopedLogCapture capture;
    Log(LogLevel::Warn, "to the test");
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"WARN  to the test"});
    EXPECT_EQ(capture.Sink().Matching("test").size(), 1u);
  }
  Log(LogLevel::Info, "to the console");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("to the test"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] INFO  to the console\n)"))) << out;
}

}  // namespace
