#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "server/Connections.h"
#include "server/SessionRegistry.h"

class AudioEngine;

// The bridge's WebSocket server on 127.0.0.1: /control.ws, /audio.ws and /sidetone.ws.
// Blocking sockets, one thread per connection, plus the accept, monitor and capture
// sender threads.
class WsServer {
 public:
  // Opens, binds and listens; throws boost::system::system_error naming the failed step.
  WsServer(boost::asio::io_context& io, int port, AudioEngine& engine);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  void Start();
  void Stop();

  // Sends an event to every control connection.
  void Broadcast(const nlohmann::json& event);

  // Control-channel dispatcher (one request in, one reply out).
  nlohmann::json HandleControlMessage(const nlohmann::json& request, std::uint64_t connectionId,
                                      const std::string& session);
  nlohmann::json HandleSidetoneMessage(const nlohmann::json& request, const std::string& session);

  int Port() const { return port_; }
  // The port actually bound (differs from Port() when constructed with 0).
  int BoundPort() const;

 private:
  struct TopicFlags {
    bool levels = false;
    bool decoderStats = false;
  };
  enum class Topic { Levels, DecoderStats };

  struct HandshakeRequest;

  void AcceptLoopThread();
  void HandleConnection(boost::asio::ip::tcp::socket socket);
  void ConnectionThreadEnded();

  // Control channel.
  void RunControlSession(std::shared_ptr<WsConnection> stream, const std::string& session);
  void SendJson(const ControlConnection& connection, const nlohmann::json& value);
  void BroadcastTopic(Topic topic, const nlohmann::json& event);
  void BroadcastClaimEvents();
  nlohmann::json MakeClaimEvent(const std::string& session) const;
  void ClaimAudio(const std::string& session);
  void MonitorLoop();
  nlohmann::json HandleOpenAudio(const nlohmann::json& request, const std::string& session);
  nlohmann::json HandleSetJitterBuffer(const nlohmann::json& request);

  // Audio channel.
  void RunAudioSession(std::shared_ptr<WsConnection> stream, const std::string& session);
  void SetActiveAudio(std::shared_ptr<AudioConnection> connection);
  void ClearActiveAudioIf(const std::shared_ptr<AudioConnection>& connection);
  void CaptureSendLoop(std::shared_ptr<AudioConnection> connection);

  // Sidetone channel.
  void RunSidetoneSession(std::shared_ptr<WsConnection> stream, const std::string& session);

  boost::asio::io_context& io_;
  int port_;
  AudioEngine& engine_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread acceptThread_;

  std::mutex connectionsMutex_;
  std::vector<std::shared_ptr<ControlConnection>> controlConnections_;
  std::vector<std::shared_ptr<AudioConnection>> audioConnections_;
  std::vector<std::shared_ptr<SidetoneConnection>> sidetoneConnections_;
  std::set<int> handshakeSockets_;  // sockets still in their HTTP handshake, for Stop
  bool stopping_ = false;           // guarded by connectionsMutex_

  std::atomic<std::uint64_t> nextControlId_{1};
  SessionRegistry registry_;

  std::mutex activeAudioMutex_;
  std::shared_ptr<AudioConnection> activeAudio_;
  std::thread captureSender_;

  std::mutex subscriptionsMutex_;
  std::condition_variable subscriptionsCv_;
  bool monitorStop_ = false;
  std::unordered_map<std::uint64_t, TopicFlags> subscriptions_;
  std::thread monitorThread_;

  // Connection threads are detached; the destructor waits for them to finish so the
  // members they use stay valid.
  std::mutex liveMutex_;
  std::condition_variable liveCv_;
  int liveConnectionThreads_ = 0;
};
