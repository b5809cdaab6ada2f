#pragma once

#include <memory>
#include <string>

#include "server/Connections.h"

class ControlCommands;
struct ServerState;

// One /control.ws connection: the greeting, a reply per command, and on departure the
// release of the audio claim when it was the session's last control connection.
class ControlChannel final : public ChannelHandler {
 public:
  ControlChannel(ServerState& state, ControlCommands& commands, std::string session, std::shared_ptr<WsConnection> ws);

  void OnOpen() override;
  bool HandleNow(std::string& payload, bool isText) override;
  void OnMessage(std::string& payload, bool isText) override;
  void OnClose() override;

 private:
  ServerState& state_;
  ControlCommands& commands_;
  std::shared_ptr<ControlConnection> connection_;
};
