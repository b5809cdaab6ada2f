// The one HTTP request of a connection: parsed by Beast with the server's parser
// and default limits, its fields taken as the listener takes them, then decided by
// DecideHandshake. Checks the properties every decision must have, whatever the request.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/HandshakeFieldsOf.h"
#include "server/HandshakePolicy.h"
#include "server/OriginPolicy.h"

namespace http = boost::beast::http;

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// A header line that a client could split into two (response splitting).
bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

void CheckFields(const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) {
    Check(!name.empty() && !HasLineBreak(name), "response field names are single tokens");
    Check(!HasLineBreak(value), "response field values stay on one line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  boost::beast::error_code ec;
  std::size_t used = 0;
  // As http::read does: feed what is there until the message is complete or the
  // parser fails; when it needs more than the input holds, the peer has closed.
  while (!parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      ec = {};
      if (n > 0 && used < size) continue;
      if (parser.got_some()) {
        parser.put_eof(ec);
      } else {
        ec = http::error::end_of_stream;
      }
    }
    if (ec || n == 0) break;
  }
  if (ec || !parser.is_done()) return 0;

  const HandshakeFields fields = HandshakeFieldsOf(parser.get());
  const HandshakeDecision decision = DecideHandshake(fields);
  const std::string origin = fields.origin.value_or("");
  CheckFields(decision.fields);
  CheckFields(decision.upgradeFields);
  if (decision.warning) Check(!HasLineBreak(*decision.warning), "the warning is one log line");

  const bool allowed = IsOriginAllowed(origin);
  if (!allowed) {
    // The origin is checked before the method and the target.
    Check(decision.action == HandshakeDecision::Action::Respond && decision.status == 403,
          "a refused origin gets 403 on every path");
    Check(decision.warning.has_value() != fields.isOptions, "a refusal is logged, except for a preflight");
  }

  if (decision.action == HandshakeDecision::Action::Upgrade) {
    Check(!fields.isOptions, "a preflight is never upgraded");
    Check(!decision.session.empty(), "an upgrade names its session");
    Check(decision.path == "/control.ws" || decision.path == "/audio.ws" || decision.path == "/sidetone.ws",
          "an upgrade is to one of the three channels");
    const auto [path, session] = ParseTarget(fields.target);
    Check(decision.path == path && decision.session == session, "the upgrade keeps the target's path and session");
    Check(!decision.warning, "an accepted request logs no refusal");
  } else {
    Check(decision.status == 204 || decision.status == 400 || decision.status == 403 || decision.status == 404,
          "a direct response is 204, 400, 403 or 404");
    if (decision.status == 403) Check(!allowed, "403 only for a refused origin");
    if (fields.isOptions)
      Check(decision.status == (allowed ? 204 : 403), "a preflight is answered 204 or 403 by its origin");
    if (decision.status == 204) Check(fields.isOptions, "only a preflight gets 204");
  }
  return 0;
}
