/*
 * Checks the decision made for a WebSocket handshake request, without a socket: each test fills in
 * a request, passes it to DecideHandshake and inspects the returned action, status, headers and
 * body. Preflight requests, refused origins and routing each have a test. Together they fix the
 * order of the checks, with the origin judged before the path and the path before the session.
 */
#include "server/HandshakePolicy.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Fields = std::map<std::string, std::string>;

// A map makes the comparison independent of header order. If a name occurs twice, the first value
// is kept.
Fields AsMap(const std::vector<std::pair<std::string, std::string>>& fields) {
  return Fields(fields.begin(), fields.end());
}

// Leaves isOptions at its default, so these requests take the path of a normal handshake rather
// than a preflight.
HandshakeFields Get(const char* target, std::optional<std::string> origin = std::nullopt) {
  HandshakeFields f;
  f.target = target;
  f.origin = std::move(origin);
  return f;
}

// The target is fixed, because the preflight cases vary only the origin and the requested headers.
HandshakeFields Options(std::optional<std::string> origin, std::optional<std::string> requestHeaders = std::nullopt) {
  HandshakeFields f;
  f.isOptions = true;
  f.target = "/control.ws";
  f.origin = std::move(origin);
  f.requestHeaders = std::move(requestHeaders);
  return f;
}

TEST(HandshakePolicy, PreflightRepliesFollowTheOrigin) {
  struct Case {
    const char* name;
    HandshakeFields request;
    int status;
    Fields fields;
  };
  // Every row expects Vary: Origin, refusals included, since the reply depends on that header and
  // a cache must not reuse it for another origin. Requested headers are echoed as sent; without
  // them Content-Type is the default.
  const Case cases[] = {
      {"allowed, default headers",
       Options("http://127.0.0.1:8080"),
       204,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "http://127.0.0.1:8080"},
        {"Access-Control-Allow-Methods", "GET, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type"},
        {"Access-Control-Max-Age", "86400"}}},
      {"allowed, echoed headers",
       Options("http://localhost", "X-Custom, Authorization"),
       204,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "http://localhost"},
        {"Access-Control-Allow-Methods", "GET, OPTIONS"},
        {"Access-Control-Allow-Headers", "X-Custom, Authorization"},
        {"Access-Control-Max-Age", "86400"}}},
      {"no origin: a local program, nothing to echo", Options(std::nullopt), 204, {{"Vary", "Origin"}}},
      {"null origin refused", Options("null"), 403, {{"Vary", "Origin"}}},
      {"foreign origin refused", Options("http://evil.example"), 403, {{"Vary", "Origin"}}},
  };
  for (const auto& c : cases) {
    const HandshakeDecision d = DecideHandshake(c.request);
    EXPECT_EQ(d.action, HandshakeDecision::Action::Respond) << c.name;
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_TRUE(d.useRequestVersion) << c.name;
    EXPECT_EQ(AsMap(d.fields), c.fields) << c.name;
    EXPECT_EQ(d.body, "") << c.name;
    EXPECT_FALSE(d.warning) << c.name;  // refused preflights are not logged
  }
}

TEST(HandshakePolicy, RefusedOriginsGet403OnEveryPathWithAWarning) {
  for (const char* origin : {"null", "http://evil.example", "http://localhost/"}) {
    for (const char* target : {"/control.ws?session=a", "/nowhere"}) {
      const HandshakeDecision d = DecideHandshake(Get(target, std::string(origin)));
      EXPECT_EQ(d.status, 403) << origin << target;
      EXPECT_EQ(d.body, "Origin not allowed");
      EXPECT_EQ(AsMap(d.fields), (Fields{{"Content-Type", "text/plain"}, {"Vary", "Origin"}}));
      // Must stop the test when unset, because the next check dereferences the warning.
      ASSERT_TRUE(d.warning);
      EXPECT_EQ(*d.warning,
                std::string("WsServer: rejected WebSocket handshake, disallowed Origin: \"") + origin + "\"");
    }
  }
}

TEST(HandshakePolicy, RoutingAndUpgrade) {
  struct Case {
    const char* target;
    std::optional<std::string> origin;
    int status;  // 0: upgrade
    const char* body;
  };
  // An empty session value counts as missing. Paths must match exactly, so a trailing slash or a
  // capital letter gives 404, and the message names the path without its query.
  const Case cases[] = {
      {"/control.ws", std::nullopt, 400, "Missing required 'session' query parameter"},
      {"/sidetone.ws?session=", std::nullopt, 400, "Missing required 'session' query parameter"},
      {"/control.ws/?session=a", std::nullopt, 404, "Unknown target: /control.ws/"},
      {"/Control.ws?session=a", std::nullopt, 404, "Unknown target: /Control.ws"},
      {"/audio.ws?session=a", std::nullopt, 0, ""},
      {"/control.ws?session=abc", "http://localhost:5173", 0, ""},
  };
  for (const auto& c : cases) {
    const HandshakeDecision d = DecideHandshake(Get(c.target, c.origin));
    if (c.status == 0) {
      ASSERT_EQ(d.action, HandshakeDecision::Action::Upgrade) << c.target;
      EXPECT_FALSE(d.path.empty());
      EXPECT_FALSE(d.session.empty());
      // The CORS fields go out with an upgrade only if the request had an origin, and they repeat
      // that origin rather than a wildcard.
      const Fields cors = c.origin ? Fields{{"Access-Control-Allow-Origin", *c.origin}, {"Vary", "Origin"}} : Fields{};
      EXPECT_EQ(AsMap(d.upgradeFields), cors) << c.target;
    } else {
      EXPECT_EQ(d.action, HandshakeDecision::Action::Respond) << c.target;
      EXPECT_EQ(d.status, c.status) << c.target;
      EXPECT_EQ(d.body, c.body) << c.target;
      // Unlike preflight replies, these do not take over the HTTP version of the request.
      EXPECT_FALSE(d.useRequestVersion);
      // No Vary here: every row that is refused in this table comes without an origin.
      EXPECT_EQ(AsMap(d.fields), (Fields{{"Content-Type", "text/plain"}})) << c.target;
    }
  }
  // A parameter without a value is skipped, and the session keeps its percent escape undecoded.
  const HandshakeDecision upgrade = DecideHandshake(Get("/sidetone.ws?x&session=a%20b"));
  EXPECT_EQ(upgrade.path, "/sidetone.ws");
  EXPECT_EQ(upgrade.session, "a%20b");
}

}  // namespace
