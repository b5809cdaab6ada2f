// The /sidetone.ws channel: keying of the locally mixed tone by the claim holder.
#include <algorithm>

#include "engine/AudioEngine.h"
#include "server/JsonReply.h"
#include "server/WsServer.h"

using nlohmann::json;

void WsServer::RunSidetoneSession(std::shared_ptr<WsConnection> stream, const std::string& session) {
  auto connection = std::make_shared<SidetoneConnection>();
  connection->session = session;
  connection->stream = stream;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    sidetoneConnections_.push_back(connection);
    if (stopping_) stream->Shutdown();
  }
  if (auto previous = registry_.SwapSidetone(session, connection)) previous->stream->Shutdown();

  std::string payload;
  bool isText = false;
  while (stream->ReadMessage(payload, isText)) {
    if (!isText) continue;
    json reply;
    try {
      reply = HandleSidetoneMessage(json::parse(payload, nullptr, true, false), session);
    } catch (const json::exception& e) {
      reply = MakeError(json::object(), "BAD_JSON", e.what());
    }
    stream->WriteText(SerializeJson(reply));
  }

  registry_.ClearSidetoneIfSame(session, connection);
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  std::erase(sidetoneConnections_, connection);
}

json WsServer::HandleSidetoneMessage(const json& request, const std::string& session) {
  if (!request.is_object() || request.value("cmd", std::string()) != "sidetone") {
    return MakeError(request, "INVALID_ARGS",
                     "Message must be {\"cmd\":\"sidetone\", \"gate\":bool, \"toneHz\":uint16, "
                     "\"levelPercent\":uint8}.");
  }
  if (!registry_.HoldsClaim(session)) {
    return MakeError(request, "NOT_CLAIMED", "This session does not currently hold the audio claim.");
  }
  auto gate = request.find("gate");
  auto tone = request.find("toneHz");
  auto level = request.find("levelPercent");
  if (gate == request.end() || !gate->is_boolean() || tone == request.end() || !tone->is_number() ||
      level == request.end() || !level->is_number()) {
    return MakeError(request, "INVALID_ARGS", "sidetone requires gate (bool), toneHz (uint16), levelPercent (uint8).");
  }
  const double toneHz = tone->get<double>();
  const double levelPercent = level->get<double>();
  if (toneHz < 0 || levelPercent < 0) {
    return MakeError(request, "INVALID_ARGS", "toneHz and levelPercent must not be negative.");
  }
  engine_.KeySidetone(gate->get<bool>(), static_cast<std::uint16_t>(std::min(toneHz, 65535.0)),
                      static_cast<std::uint8_t>(std::min(levelPercent, 100.0)));
  return EchoCmdAndId({{"status", "ok"}}, request);
}
