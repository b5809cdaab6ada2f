#include "server/ControlChannel.h"

#include "base/Log.h"
#include "engine/AudioEngine.h"
#include "server/ControlCommands.h"
#include "server/JsonReply.h"
#include "server/Protocol.h"
#include "server/ServerState.h"

ControlChannel::ControlChannel(ServerState& state, ControlCommands& commands, std::string session,
                               std::shared_ptr<WsConnection> stream)
    : state_(state), commands_(commands), connection_(std::make_shared<ControlConnection>()) {
  connection_->session = std::move(session);
  connection_->stream = std::move(stream);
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
  if (engineState.ok()) connection_->stream->SendText(SerializeJson(EventJson(StateChangedEvent{engineState.value()})));
  connection_->stream->SendText(SerializeJson(MakeClaimEvent(state_.registry, connection_->session)));
}

void ControlChannel::OnMessage(std::string& payload, bool isText) {
  if (!isText) return;  // binary messages get no reply
  connection_->stream->SendText(commands_.HandleText(payload, connection_->id, connection_->session));
}

void ControlChannel::OnClose() {
  state_.hub.Remove(connection_);
  const std::string& session = connection_->session;
  if (state_.registry.RemoveControl(session) && state_.registry.ReleaseClaimIfHolder(session)) {
    state_.router.SetActiveAudio(nullptr);
    state_.hub.BroadcastClaimEvents(state_.registry);
    if (!state_.stopping) state_.engine.ClientDisconnected();
  }
  Log(LogLevel::Info, "WsServer: control client disconnected (id=" + std::to_string(connection_->id) + ")");
}
