/*
 * Tables of inputs and expected results for the two string functions behind the handshake: the
 * origin allow list and the splitting of a request target into path and session.
 */
#include "server/OriginPolicy.h"

#include <gtest/gtest.h>

namespace {

// An origin must match as a whole string, case included. Only the two http loopback hosts may
// carry a port, and then it needs at least one digit.
TEST(OriginPolicy, AllowListTable) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // The empty string stands for a request without an origin and is allowed, unlike the literal
  // "null".
  const Case cases[] = {
      {"", true},
      {"null", false},  // sandboxed frames, data: and file: pages
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1", true},
      {"http://localhost:99999999", true},  // digits only; the port value is not range-checked
      {"http://localhost:", false},
      {"http://localhost:80a", false},
      {"http://localhost/", false},
      {"http://localhost:5173/app", false},
      {"HTTP://localhost:5173", false},
      {"https://localhost:5173", false},
      {"http://[::1]:5173", false},
      {"http://localhost.evil.com", false},
      {"http://127.0.0.1.evil.com", false},
      {"https://tarvio.com", true},
      {"https://www.tarvio.com", true},
      {"https://staging.tarvio.com", true},
      {"https://www.staging.tarvio.com", true},
      {"https://tarvio.com/", false},
      {"https://tarvio.com:443", false},
      {"http://tarvio.com", false},
      {"https://evil.example", false},
      {"NULL", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOriginAllowed(c.origin), c.allowed) << '"' << c.origin << '"';
}

TEST(OriginPolicy, ParseTargetTakesRawLastSessionValue) {
  struct Case {
    const char* target;
    const char* path;
    const char* session;
  };
  // The last session parameter wins, so a=...&b gives b. The value starts after the first equals
  // sign, which keeps "a=b" whole, and neither %20 nor + is decoded. Names match exactly:
  // "sessions" and "xsession" do not count.
  const Case cases[] = {
      {"/control.ws", "/control.ws", ""},
      {"/control.ws?session=abc", "/control.ws", "abc"},
      {"/control.ws?session=", "/control.ws", ""},
      {"/control.ws?session=a&session=b", "/control.ws", "b"},
      {"/control.ws?x&session=a%20b", "/control.ws", "a%20b"},
      {"/audio.ws?session=a+b&other=1", "/audio.ws", "a+b"},
      {"/audio.ws?sessions=a&xsession=b", "/audio.ws", ""},
      {"/audio.ws?session=a=b", "/audio.ws", "a=b"},
      {"/control.ws/?session=a", "/control.ws/", "a"},
      {"/x?", "/x", ""},
      {"/x?&&session=z&", "/x", "z"},
  };
  for (const auto& c : cases) {
    auto [path, session] = ParseTarget(c.target);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(session, c.session) << c.target;
  }
}

}  // namespace
