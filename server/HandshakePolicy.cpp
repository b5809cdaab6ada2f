/*
 * Decides a request in a fixed order: preflight, refusal by origin, path, session, and last the
 * upgrade. The origin is judged before the target is parsed, so a disallowed origin gets 403
 * whatever path it asks for.
 */
#include "server/HandshakePolicy.h"

#include "server/OriginPolicy.h"

namespace {

bool IsChannelPath(const std::string& path) {
  return path == "/control.ws" || path == "/audio.ws" || path == "/sidetone.ws";
}

HandshakeDecision Plain(int status, std::string text) {
  HandshakeDecision d;
  d.status = status;
  d.fields = {{"Content-Type", "text/plain"}};
  d.body = std::move(text);
  return d;
}

}  // namespace

HandshakeDecision DecideHandshake(const HandshakeFields& request) {
  // From here on a missing Origin and an empty one are the same, and IsOriginAllowed accepts both.
  const std::string origin = request.origin.value_or(std::string());
  const bool allowed = IsOriginAllowed(origin);
  // A page's origin is echoed back in CORS fields; a missing one has nothing to echo.
  const bool originPresent = !origin.empty();

  if (request.isOptions) {
    HandshakeDecision d;
    d.status = allowed ? 204 : 403;
    d.useRequestVersion = true;
    // Vary is sent on refusals too, since the answer depends on the Origin and a cache must not
    // reuse it for another.
    d.fields = {{"Vary", "Origin"}};
    if (allowed && originPresent) {
      d.fields.emplace_back("Access-Control-Allow-Origin", origin);
      d.fields.emplace_back("Access-Control-Allow-Methods", "GET, OPTIONS");
      d.fields.emplace_back("Access-Control-Allow-Headers", request.requestHeaders.value_or("Content-Type"));
      d.fields.emplace_back("Access-Control-Max-Age", "86400");
    }
    return d;
  }

  if (!allowed) {
    HandshakeDecision d;
    d.status = 403;
    d.useRequestVersion = true;
    d.fields = {{"Content-Type", "text/plain"}, {"Vary", "Origin"}};
    d.body = "Origin not allowed";
    d.warning = "WsServer: rejected WebSocket handshake, disallowed Origin: \"" + origin + "\"";
    return d;
  }

  // "/audio.ws?session=abc" splits into "/audio.ws" and "abc"; without a query the session is
  // empty and ends in the 400 below.
  auto [path, session] = ParseTarget(request.target);
  if (!IsChannelPath(path)) return Plain(404, "Unknown target: " + path);
  if (session.empty()) return Plain(400, "Missing required 'session' query parameter");

  HandshakeDecision d;
  // The action defaults to Respond, so each earlier return leaves it unset.
  d.action = HandshakeDecision::Action::Upgrade;
  d.path = std::move(path);
  d.session = std::move(session);
  if (originPresent) d.upgradeFields = {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};
  return d;
}
