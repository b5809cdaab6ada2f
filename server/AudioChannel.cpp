#include "server/AudioChannel.h"

#include "base/Log.h"
#include "engine/AudioEngine.h"
#include "server/ServerState.h"

AudioChannel::AudioChannel(ServerState& state, std::string session, std::shared_ptr<WsConnection> ws)
    : state_(state), connection_(std::make_shared<AudioConnection>()) {
  connection_->session = std::move(session);
  connection_->ws = std::move(ws);
}

void AudioChannel::OnOpen() {
  // A session has one audio connection; a newer one replaces the older.
  if (auto previous = state_.AttachAudio(connection_)) previous->ws->Close();
  Log(LogLevel::Info, "WsServer: audio connection established (session=" + connection_->session + ")");
}

bool AudioChannel::HandleNow(std::string& payload, bool isText) {
  // Text, and audio from a session without the claim, are dropped here. The holder's
  // audio goes in here too while there is room for it; only audio that has to wait for
  // room in the playback buffer goes to a worker, so a page sending in real time costs
  // no thread hand-off per message.
  if (isText || !state_.registry.HoldsClaim(connection_->session)) return true;
  return state_.engine.TryPushPlaybackData(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}

void AudioChannel::OnMessage(std::string& payload, bool isText) {
  if (isText) return;
  // The claim is checked per message: it can move to another session at any time.
  if (!state_.registry.HoldsClaim(connection_->session)) return;
  // May wait up to 2 s for room; the next message is not read meanwhile, which holds the
  // page back through TCP.
  state_.engine.PushPlaybackData(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}

void AudioChannel::OnClose() {
  state_.DetachAudio(connection_);
  if (const auto dropped = connection_->ws->DroppedCaptureMessages()) {
    Log(LogLevel::Warn, "WsServer: " + std::to_string(dropped) +
                            " captured messages were dropped for a page that was not "
                            "reading (session=" +
                            connection_->session + ")");
  }
  Log(LogLevel::Info, "WsServer: audio connection closed (session=" + connection_->session + ")");
}
