// The /audio.ws channel: playback from the claim holder, captured audio back to it.
#include <chrono>

#include "app/Log.h"
#include "engine/AudioEngine.h"
#include "server/WsServer.h"

namespace {
constexpr std::size_t kCaptureMessageBytes = 4096;
constexpr auto kCapturePollInterval = std::chrono::milliseconds(5);
}  // namespace

void WsServer::RunAudioSession(std::shared_ptr<WsConnection> stream, const std::string& session) {
  auto connection = std::make_shared<AudioConnection>();
  connection->session = session;
  connection->stream = stream;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    audioConnections_.push_back(connection);
    if (stopping_) stream->Shutdown();
  }
  if (auto previous = registry_.SwapAudio(session, connection)) {
    ClearActiveAudioIf(previous);
    previous->stream->Shutdown();
  }
  if (registry_.HoldsClaim(session)) SetActiveAudio(connection);
  Log("INFO", "WsServer: audio connection established (session=" + session + ")");

  std::string payload;
  bool isText = false;
  while (stream->ReadMessage(payload, isText)) {
    if (isText) continue;
    // The claim is checked per message: it can move to another session at any time.
    if (!registry_.HoldsClaim(session)) continue;
    engine_.PushPlaybackData(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  }

  ClearActiveAudioIf(connection);
  registry_.ClearAudioIfSame(session, connection);
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    std::erase(audioConnections_, connection);
  }
  Log("INFO", "WsServer: audio connection closed (session=" + session + ")");
}

void WsServer::SetActiveAudio(std::shared_ptr<AudioConnection> connection) {
  std::thread old;
  {
    std::lock_guard<std::mutex> lock(activeAudioMutex_);
    if (connection == activeAudio_) return;
    if (activeAudio_) activeAudio_->stopFlag = true;
    old = std::move(captureSender_);
    activeAudio_ = connection;
    if (activeAudio_) {
      activeAudio_->stopFlag = false;
      captureSender_ = std::thread([this, c = activeAudio_] { CaptureSendLoop(c); });
    }
  }
  if (old.joinable()) old.join();
  engine_.SetCaptureForwarding(connection != nullptr);
}

void WsServer::ClearActiveAudioIf(const std::shared_ptr<AudioConnection>& connection) {
  bool same = false;
  {
    std::lock_guard<std::mutex> lock(activeAudioMutex_);
    same = activeAudio_ == connection;
  }
  if (same) SetActiveAudio(nullptr);
}

void WsServer::CaptureSendLoop(std::shared_ptr<AudioConnection> connection) {
  std::uint8_t buffer[kCaptureMessageBytes];
  while (!connection->stopFlag) {
    const std::size_t n = engine_.ReadCaptureData(buffer, sizeof(buffer));
    if (n == 0) {
      std::this_thread::sleep_for(kCapturePollInterval);
      continue;
    }
    if (!connection->stream->WriteBinary(buffer, n)) break;
  }
}
