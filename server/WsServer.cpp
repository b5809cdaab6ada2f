#include "server/WsServer.h"
#include "server/Protocol.h"

#include "base/Log.h"
#include "server/AudioChannel.h"
#include "server/ControlChannel.h"
#include "server/SidetoneChannel.h"

WsServer::WsServer(int port, AudioEngine& engine)
    : listener_(port,
                [this](const std::string& path, const std::string& session, std::shared_ptr<WsConnection> connection) {
                  return MakeChannel(path, session, std::move(connection));
                }),
      port_(port),
      state_(engine),
      commands_(state_),
      monitor_(engine, state_.hub) {}

WsServer::~WsServer() {
  Stop();
  listener_.JoinWorkers();
}

int WsServer::BoundPort() const { return listener_.BoundPort(); }

void WsServer::Start() {
  Log(LogLevel::Info,
      "WsServer: listening on 127.0.0.1:" + std::to_string(port_) + " (/control.ws, /audio.ws, /sidetone.ws)");
  state_.router.Start(listener_.Io());
  listener_.Start();
  monitor_.Start();
}

void WsServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // New messages stop and queued ones are dropped first, so nothing more reaches the
  // engine; then the sockets and the I/O threads, capture (the engine no longer queues
  // audio or wakes anyone for it) and the monitor go. None of these waits on a peer. The channel work already running
  // gets a bounded time to finish before the caller stops the engine under it.
  state_.stopping = true;
  listener_.Stop();
  state_.router.Stop();
  monitor_.Stop();
  if (!listener_.WaitForHandlers(kHandlerDrainTime)) {
    Log(LogLevel::Warn, "WsServer: channel work still running at stop; the engine stops under it");
  }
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
