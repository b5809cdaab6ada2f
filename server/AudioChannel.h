#pragma once

#include <memory>
#include <string>

#include "server/Connections.h"

struct ServerState;

// One /audio.ws connection: playback from the claim holder into the engine; captured
// audio goes out through the capture router while this is the holder's connection.
class AudioChannel final : public ChannelHandler {
 public:
  AudioChannel(ServerState& state, std::string session, std::shared_ptr<WsConnection> ws);

  void OnOpen() override;
  bool HandleNow(std::string& payload, bool isText) override;
  void OnMessage(std::string& payload, bool isText) override;
  void OnClose() override;

 private:
  ServerState& state_;
  std::shared_ptr<AudioConnection> connection_;
};
