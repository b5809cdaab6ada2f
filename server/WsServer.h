#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/EngineEvents.h"

#include "server/ControlCommands.h"
#include "server/LevelsMonitor.h"
#include "server/ServerState.h"
#include "server/WsListener.h"

class AudioEngine;

// The bridge's WebSocket server on 127.0.0.1: /control.ws, /audio.ws and /sidetone.ws.
// Socket I/O runs on two I/O threads, the channels' waiting work on a pool of four
// workers (WsListener); the monitor has a thread of its own, and captured audio is sent
// by the I/O threads. The number of threads is fixed at Start, whatever the number of
// connections.
class WsServer {
 public:
  // Opens, binds and listens; throws boost::system::system_error naming the failed step.
  WsServer(int port, AudioEngine& engine);
  // Stops, then lets the worker threads, which still use the server's state, finish.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Throws std::system_error when one of the server's threads cannot be made.
  void Start();
  // Ends every connection and drops what they have queued; never waits on a peer, and
  // waits at most kHandlerDrainTime for channel work already running. Afterwards no
  // further engine call starts, so the engine can be stopped.
  void Stop();
  static constexpr std::chrono::milliseconds kHandlerDrainTime{1000};

  // Sends an event to every control connection.
  void Broadcast(const nlohmann::json& event);
  // An engine event to every control connection, as the pages read it.
  void Broadcast(const EngineEvent& event);

  // The control and sidetone channels' handling of one message, for tests and fuzzing.
  nlohmann::json HandleControlMessage(const nlohmann::json& request, std::uint64_t connectionId,
                                      const std::string& session);
  std::string HandleControlText(const std::string& text, std::uint64_t connectionId, const std::string& session);
  nlohmann::json HandleSidetoneMessage(const nlohmann::json& request, const std::string& session);
  std::string HandleSidetoneText(const std::string& text, const std::string& session);

  int Port() const { return port_; }
  // The port actually bound (differs from Port() when constructed with 0).
  int BoundPort() const;

 private:
  std::unique_ptr<ChannelHandler> MakeChannel(const std::string& path, const std::string& session,
                                              std::shared_ptr<WsConnection> connection);

  // First, so it is destroyed last: connections still referenced from the state below
  // must go while its I/O context exists. The destructor waits for its connection
  // threads before anything is destroyed.
  WsListener listener_;
  int port_;
  ServerState state_;
  ControlCommands commands_;
  LevelsMonitor monitor_;
  bool stopped_ = false;
};
