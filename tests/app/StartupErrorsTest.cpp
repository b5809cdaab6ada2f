/*
 * Checks the texts a user sees at startup by looking for phrases that must appear and words that
 * must not, so the rest of the wording can change freely. Expectations that differ by platform are
 * chosen at compile time, so one build checks only its own half. The messages are built straight
 * from plain arguments, with no socket opened and no second copy started.
 */
#include "app/StartupErrors.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/error.hpp>

#include "app/CommandLine.h"

namespace {

// What a user reads when the listener cannot start: which port, what is wrong and what
// to do, and none of the library's own wording (file names, source lines).
TEST(ListenFailureMessage, SaysWhatHappenedAndWhatToDo) {
  struct Case {
    boost::system::error_code error;
    std::string says;
  };
  // The no_buffer_space case expects a general opening with the address, where the others name a
  // specific cause.
  const Case cases[] = {
      {boost::asio::error::address_in_use,
       "Port 6001 is in use by another program, or by another copy of Tarvio Bridge"},
#ifdef _WIN32
      // Windows refuses a port held for exclusive use with "access denied".
      {boost::asio::error::access_denied, "Port 6001 is in use by another program, or by another copy"},
#else
      {boost::asio::error::access_denied, "ports below 1024 need administrator rights"},
#endif
      {boost::asio::error::no_buffer_space, "Tarvio Bridge cannot listen on 127.0.0.1:6001: "},
  };
  for (const Case& c : cases) {
    const std::string message = ListenFailureMessage(6001, c.error);
    SCOPED_TRACE(message);
    EXPECT_NE(message.find(c.says), std::string::npos);
    EXPECT_NE(message.find("127.0.0.1:6001"), std::string::npos);
    EXPECT_NE(message.find("--port N"), std::string::npos);
    // A Boost error code printed as it stands reads like system:98 (a port in use on Linux), so
    // the last word catches one that slipped into the text.
    for (const char* jargon : {"bind", ".hpp", "boost", "system:"})
      EXPECT_EQ(message.find(jargon), std::string::npos) << jargon;
  }
}

TEST(AlreadyRunningMessage, NamesTheRunningCopyAndTheWayOut) {
  const std::string message = AlreadyRunningMessage("/home/u/.local/state/TarvioBridge");
  // A backward search from position 0 can match only at the start, so this is a starts-with check.
  EXPECT_EQ(message.rfind("Tarvio Bridge is already running", 0), 0u) << message;
#ifdef _WIN32
  EXPECT_NE(message.find("Exit"), std::string::npos) << message;
#else
  // Linux refuses per settings folder: the message names it and how to use another.
  EXPECT_NE(message.find("/home/u/.local/state/TarvioBridge"), std::string::npos) << message;
  EXPECT_NE(message.find("XDG_STATE_HOME"), std::string::npos) << message;
#endif
}

// --help in this system's own terms.
TEST(UsageText, SpeaksOfThisSystemsWaysToStopAndItsPaths) {
#ifdef _WIN32
  const std::string text = UsageText("1.2.3", R"(C:\Users\u\AppData\Local\TarvioBridge\state.json)",
                                     R"(C:\Users\u\AppData\Local\TarvioBridge\bridge.log)");
  EXPECT_EQ(text.rfind("Usage: tarvio-bridge.exe [--no-daemon] [--port N]\n", 0), 0u) << text;
  EXPECT_NE(text.find("notification area"), std::string::npos) << text;
  EXPECT_NE(text.find("Exit"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(bridge.log.1)"), std::string::npos) << text;
  for (const char* foreign : {"SIGTERM", "signal", "Linux", "systemctl", "terminal", "/TarvioBridge"}) {
    EXPECT_EQ(text.find(foreign), std::string::npos) << foreign << "\n" << text;
  }
#else
  const std::string text = UsageText("1.2.3", "/home/u/.local/state/TarvioBridge/state.json",
                                     "/home/u/.local/state/TarvioBridge/bridge.log");
  // The synopsis line must end after the port option: --virtual-devices has its entry further down
  // and stays out of it.
  EXPECT_EQ(text.rfind("Usage: tarvio-bridge [--no-daemon] [--port N]\n", 0), 0u) << text;
  EXPECT_NE(text.find("SIGTERM"), std::string::npos) << text;
  // The name ending in .1 is not passed in; the text derives it from the log path.
  EXPECT_NE(text.find("/home/u/.local/state/TarvioBridge/bridge.log.1"), std::string::npos) << text;
  for (const char* foreign : {"notification area", "tray icon's menu", "console window", "\\"}) {
    EXPECT_EQ(text.find(foreign), std::string::npos) << foreign << "\n" << text;
  }
#endif
  // Checked on both platforms. The space after the version keeps a longer one, such as 1.2.34,
  // from matching.
  EXPECT_NE(text.find("Tarvio Bridge 1.2.3 "), std::string::npos);
}

}  // namespace
