#include "server/Protocol.h"
#include "server/WsServer.h"

#include "base/Log.h"
#include "server/AudioChannel.h"
#include "server/ControlChannel.h"
#include "server/SidetoneChannel.h"

WsServer::WsServer(int port, AudioEngine& engine)
    : listener_(port, [this](const std::string& path, const std::string& session,
                             std::shared_ptr<WsConnection> connection) {
        return MakeChannel(path, session, std::move(connection));
      }),
      port_(port),
      state_(engine),
      commands_(state_),
      monitor_(engine, state_.hub) {}

WsServer::~WsServer() {
  Stop();
  listener_.WaitForConnectionThreads();
}

int WsServer::BoundPort() const { return listener_.BoundPort(); }

void WsServer::Start() {
  Log(LogLevel::Info, "WsServer: listening on 127.0.0.1:" + std::to_string(port_) +
                  " (/control.ws, /audio.ws, /sidetone.ws)");
  listener_.Start();
  monitor_.Start();
}

void WsServer::Stop() {
  // Capture stops first so the engine no longer queues audio for a sender; then the
  // monitor; then every socket. None of these waits on a peer.
  state_.stopping = true;
  state_.router.SetActiveAudio(nullptr);
  monitor_.Stop();
  listener_.Stop();
}

void WsServer::Broadcast(const nlohmann::json& event) { state_.hub.Broadcast(event); }

void WsServer::Broadcast(const EngineEvent& event) { state_.hub.Broadcast(EventJson(event)); }

nlohmann::json WsServer::HandleControlMessage(const nlohmann::json& request, std::uint64_t connectionId,
                                              const std::string& session) {
  return commands_.Handle(request, connectionId, session);
}

std::string WsServer::HandleControlText(const std::string& text, std::uint64_t connectionId,
                                        const std::string& session) {
  return commands_.HandleText(text, connectionId, session);
}

nlohmann::json WsServer::HandleSidetoneMessage(const nlohmann::json& request, const std::string& session) {
  return ::HandleSidetoneMessage(state_, request, session);
}

std::string WsServer::HandleSidetoneText(const std::string& text, const std::string& session) {
  return ::HandleSidetoneText(state_, text, session);
}

std::unique_ptr<ChannelHandler> WsServer::MakeChannel(const std::string& path, const std::string& session,
                                                      std::shared_ptr<WsConnection> connection) {
  if (path == "/control.ws") return std::make_unique<ControlChannel>(state_, commands_, session, std::move(connection));
  if (path == "/audio.ws") return std::make_unique<AudioChannel>(state_, session, std::move(connection));
  return std::make_unique<SidetoneChannel>(state_, session, std::move(connection));
}
