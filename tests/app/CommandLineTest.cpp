/*
 * Feeds made-up argument lists to the command-line functions and checks the returned values, the
 * error lines on stdout and the usage text. Each test wraps its list in Args, which supplies the
 * argc and argv pair that main would get. The port cases are a table run through one parameterized
 * test, while the flag tests spell out their lists inline. Only the virtual-devices expectations
 * depend on the platform.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

// ptrs points into the strings held by storage, so storage must not change once the constructor is
// done, and a copied Args would still point at the source's strings.
struct Args {
  explicit Args(std::vector<std::string> a) : storage(std::move(a)) {
    // Takes the program name's place at argv[0]. It has to come before the pointers are collected,
    // because inserting moves the strings.
    storage.insert(storage.begin(), "tarvio-bridge");
    for (auto& s : storage) ptrs.push_back(s.data());
  }
  int argc() const { return static_cast<int>(ptrs.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
};

struct PortCase {
  std::vector<std::string> args;
  int port;
  std::vector<std::string> errors;  // candidates reported as invalid, in order
};

class ParsePortTest : public testing::TestWithParam<PortCase> {};

TEST_P(ParsePortTest, ReturnsFirstValidPortAndReportsInvalidCandidates) {
  const PortCase& c = GetParam();
  Args a(c.args);
  testing::internal::CaptureStdout();
  const int port = ParsePort(a.argc(), a.argv());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(port, c.port);
  size_t lines = 0;
  for (const auto& e : c.errors) {
    const std::string text = "ERROR Invalid --port value: " + e + "\n";
    EXPECT_NE(out.find(text), std::string::npos) << "missing: " << text << "in: " << out;
    ++lines;
  }
  // Counting newlines catches output that no expected error accounts for; a case without errors
  // must print no line at all.
  EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), lines) << out;
}

// 5999 is the result when no candidate is valid. An invalid candidate is reported and the search
// goes on: "abc" then 9090 gives 9090 with one error, while 8080 then 9090 stops at 8080. A
// trailing --port with no value is passed over silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParsePortTest,
    testing::Values(PortCase{{}, 5999, {}}, PortCase{{"--port", "8080"}, 8080, {}}, PortCase{{"--port=8080"}, 8080, {}},
                    PortCase{{"--port=65535"}, 65535, {}}, PortCase{{"--port=0"}, 5999, {"0"}},
                    PortCase{{"--port", "65536"}, 5999, {"65536"}}, PortCase{{"--port", "80x"}, 5999, {"80x"}},
                    PortCase{{"--port=abc"}, 5999, {"abc"}}, PortCase{{"--port="}, 5999, {""}},
                    PortCase{{"--port", "+80"}, 80, {}}, PortCase{{"--port", " 81"}, 81, {}},
                    PortCase{{"--port", "99999999999999"}, 5999, {"99999999999999"}},
                    PortCase{{"--port", "abc", "--port", "9090"}, 9090, {"abc"}},
                    PortCase{{"--port", "8080", "--port", "9090"}, 8080, {}}, PortCase{{"--port"}, 5999, {}},
                    PortCase{{"--port", "--no-daemon"}, 5999, {"--no-daemon"}}, PortCase{{"--PORT=80"}, 5999, {}},
                    PortCase{{"--port=-1", "--port=7000"}, 7000, {"-1"}}));

TEST(HasNoDaemonFlag, MatchesWholeCaseSensitiveArgumentAnywhere) {
  Args plain({});
  EXPECT_FALSE(HasNoDaemonFlag(plain.argc(), plain.argv()));
  // ParsePort takes this same --no-daemon as a bad port value, yet the flag still counts here.
  Args after({"--port", "--no-daemon"});
  EXPECT_TRUE(HasNoDaemonFlag(after.argc(), after.argv()));
  Args cased({"--No-Daemon"});
  EXPECT_FALSE(HasNoDaemonFlag(cased.argc(), cased.argv()));
  Args prefixed({"--no-daemonize"});
  EXPECT_FALSE(HasNoDaemonFlag(prefixed.argc(), prefixed.argv()));
}

// A Linux-only option: there it is taken and named in the usage text; on Windows it is
// one of the ignored options, and the text does not offer it.
TEST(VirtualDevicesFlag, IsALinuxOptionOfItsOwnName) {
  Args given({"--no-daemon", "--virtual-devices", "--port", "6000"});
  Args prefixed({"--virtual-devices-please", "--Virtual-Devices"});
  const CommandLine prefixedLine = ReadCommandLine(prefixed.argc(), prefixed.argv());
  EXPECT_FALSE(prefixedLine.virtualDevices);
  EXPECT_EQ(prefixedLine.unknownOptions, (std::vector<std::string>{"--virtual-devices-please", "--Virtual-Devices"}));
  const CommandLine givenLine = ReadCommandLine(given.argc(), given.argv());
  const std::string usage = UsageText("1.2.3", "state.json", "bridge.log");
#ifdef _WIN32
  EXPECT_FALSE(givenLine.virtualDevices);
  EXPECT_EQ(givenLine.unknownOptions, std::vector<std::string>{"--virtual-devices"});
  EXPECT_EQ(usage.find("--virtual-devices"), std::string::npos) << usage;
#else
  EXPECT_TRUE(givenLine.virtualDevices);
  EXPECT_TRUE(givenLine.unknownOptions.empty());
  // The leading spaces and the newline require the option to end its own line.
  EXPECT_NE(usage.find("  --virtual-devices\n"), std::string::npos) << usage;
#endif
}

}  // namespace
