#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the listener does with the one HTTP request of a connection, decided from the
// request's fields alone (no sockets), so the rules can be tested and fuzzed directly.

struct HandshakeFields {
  bool isOptions = false;                     // method OPTIONS: a CORS preflight
  std::string target;                         // request target as sent
  std::optional<std::string> origin;          // Origin field, when present
  std::optional<std::string> requestHeaders;  // Access-Control-Request-Headers, when present
};

struct HandshakeDecision {
  enum class Action {
    Respond,  // write the response below and close
    Upgrade,  // accept the WebSocket upgrade on `path` for `session`
  };
  Action action = Action::Respond;

  // Respond: status, header fields in order, body. Preflight and refusal replies carry the
  // request's HTTP version; the routing errors (400, 404) are always HTTP/1.1.
  int status = 0;
  bool useRequestVersion = false;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // Upgrade: the channel, the session and the CORS fields of the 101 response.
  std::string path;
  std::string session;
  std::vector<std::pair<std::string, std::string>> upgradeFields;

  // A WARN line to log, when the request was refused for its origin.
  std::optional<std::string> warning;
};

HandshakeDecision DecideHandshake(const HandshakeFields& request);
