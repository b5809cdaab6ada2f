#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/Connections.h"

struct ServerState;

// One /sidetone.ws connection: keying of the locally mixed tone by the claim holder, a
// reply per text message. Keying calls the engine directly, without its command queue.
class SidetoneChannel final : public ChannelHandler {
 public:
  SidetoneChannel(ServerState& state, std::string session, std::shared_ptr<WsConnection> ws);

  void OnOpen() override;
  bool HandleNow(std::string& payload, bool isText) override;
  void OnMessage(std::string& payload, bool isText) override;
  void OnClose() override;

 private:
  ServerState& state_;
  std::shared_ptr<SidetoneConnection> connection_;
};

// One parsed sidetone request from a session, and its reply.
nlohmann::json HandleSidetoneMessage(ServerState& state, const nlohmann::json& request, const std::string& session);
// A text message as the channel receives it; BAD_JSON for text that is not JSON.
std::string HandleSidetoneText(ServerState& state, const std::string& text, const std::string& session);
