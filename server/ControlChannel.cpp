#include "server/ControlChannel.h"

#include <optional>

#include "base/Log.h"
#include "engine/AudioEngine.h"
#include "server/ControlCommands.h"
#include "server/JsonReply.h"
#include "server/Protocol.h"
#include "server/ServerState.h"

ControlChannel::ControlChannel(ServerState& state, ControlCommands& commands, std::string session,
                               std::shared_ptr<WsConnection> ws)
    : state_(state), commands_(commands), connection_(std::make_shared<ControlConnection>()) {
  connection_->session = std::move(session);
  connection_->ws = std::move(ws);
}

void ControlChannel::OnOpen() {
  connection_->id = state_.nextControlId.fetch_add(1);
  state_.hub.Add(connection_);
  state_.registry.AddControl(connection_->session);
  Log(LogLevel::Info, "WsServer: control client connected (id=" + std::to_string(connection_->id) +
                          ", session=" + connection_->session + ")");
  // The greeting goes out before the first message is read; an engine that did not answer
  // has no state to greet with.
  const Result<EngineState> engineState = state_.engine.GetState();
  if (engineState.ok()) connection_->ws->SendText(SerializeJson(EventJson(StateChangedEvent{engineState.value()})));
  connection_->ws->SendText(SerializeJson(MakeClaimEvent(state_.registry, connection_->session)));
}

bool ControlChannel::HandleNow(std::string& payload, bool isText) {
  if (!isText) return true;  // binary messages get no reply
  // Parsing a large message would hold up every connection of this I/O thread.
  if (payload.size() > kMaxQuickMessageBytes) return false;
  std::optional<std::string> reply = commands_.HandleTextNow(payload, connection_->id, connection_->session);
  if (!reply) return false;
  connection_->ws->SendText(std::move(*reply));
  return true;
}

void ControlChannel::OnMessage(std::string& payload, bool isText) {
  if (!isText) return;  // binary messages get no reply
  connection_->ws->SendText(commands_.HandleText(payload, connection_->id, connection_->session));
}

void ControlChannel::OnClose() {
  state_.hub.Remove(connection_);
  if (state_.ReleaseClaimOnDeparture(connection_->session)) {
    state_.hub.BroadcastClaimEvents(state_.registry);
    if (!state_.stopping) state_.engine.ClientDisconnected();
  }
  Log(LogLevel::Info, "WsServer: control client disconnected (id=" + std::to_string(connection_->id) + ")");
}
