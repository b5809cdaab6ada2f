#include "server/SidetoneChannel.h"

#include <algorithm>

#include "engine/AudioEngine.h"
#include "server/JsonReply.h"
#include "server/ServerState.h"

using nlohmann::json;

SidetoneChannel::SidetoneChannel(ServerState& state, std::string session, std::shared_ptr<WsConnection> ws)
    : state_(state), connection_(std::make_shared<SidetoneConnection>()) {
  connection_->session = std::move(session);
  connection_->ws = std::move(ws);
}

void SidetoneChannel::OnOpen() {
  if (auto previous = state_.registry.SwapSidetone(connection_->session, connection_)) previous->ws->Close();
}

// Keying never waits (the engine takes it without its command queue), so every message
// is handled on the I/O strand unless earlier ones are still queued.
bool SidetoneChannel::HandleNow(std::string& payload, bool isText) {
  if (payload.size() > kMaxQuickMessageBytes) return false;  // parsed on a worker instead
  OnMessage(payload, isText);
  return true;
}

void SidetoneChannel::OnMessage(std::string& payload, bool isText) {
  if (!isText) return;  // binary messages get no reply
  connection_->ws->SendText(HandleSidetoneText(state_, payload, connection_->session));
}

void SidetoneChannel::OnClose() { state_.registry.ClearSidetoneIfSame(connection_->session, connection_); }

std::string HandleSidetoneText(ServerState& state, const std::string& text, const std::string& session) {
  json reply;
  try {
    reply = HandleSidetoneMessage(state, ParseMessageJson(text), session);
  } catch (const json::exception& e) {
    // The text may not have parsed, so there is no request to echo from and an empty object is
    // passed.
    reply = MakeError(json::object(), ErrorCode::BadJson, e.what());
  }
  return SerializeJson(reply);
}

json HandleSidetoneMessage(ServerState& state, const json& request, const std::string& session) {
  // The object test comes first because value() throws on other JSON types.
  if (!request.is_object() || request.value("cmd", std::string()) != "sidetone") {
    return MakeError(request, ErrorCode::InvalidArgs,
                     "Message must be {\"cmd\":\"sidetone\", \"gate\":bool, \"toneHz\":uint16, "
                     "\"levelPercent\":uint8}.");
  }
  // Checked for each message, since the claim can move while the socket stays open.
  if (!state.registry.HoldsClaim(session)) {
    return MakeError(request, ErrorCode::NotClaimed, "This session does not currently hold the audio claim.");
  }
  auto gate = request.find("gate");
  auto tone = request.find("toneHz");
  auto level = request.find("levelPercent");
  // gate must be a real boolean, so 1 is refused. The numbers may be fractional, so a toneHz of
  // 600.5 is passed on as it is.
  if (gate == request.end() || !gate->is_boolean() || tone == request.end() || !tone->is_number() ||
      level == request.end() || !level->is_number()) {
    return MakeError(request, ErrorCode::InvalidArgs,
                     "sidetone requires gate (bool), toneHz (uint16), levelPercent (uint8).");
  }
  const double toneHz = tone->get<double>();
  const double levelPercent = level->get<double>();
  if (toneHz < 0 || levelPercent < 0) {
    return MakeError(request, ErrorCode::InvalidArgs, "toneHz and levelPercent must not be negative.");
  }
  state.engine.KeySidetone(gate->get<bool>(), toneHz, levelPercent);
  return EchoCmdAndId({{"status", "ok"}}, request);
}
