#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/WsConnection.h"

namespace boost::asio {
class io_context;
}

// The listening socket on 127.0.0.1 and everything up to the WebSocket upgrade: accept,
// the one HTTP request of a connection, the Origin policy, CORS preflights, routing and
// the connection limit. All socket I/O runs asynchronously on a small fixed set of I/O
// threads; the channels' waiting work on a small fixed pool of worker threads. Neither
// grows with the number of connections.
class WsListener {
 public:
  // Makes the channel for an upgraded connection on path ("/control.ws", ...).
  using ChannelMaker =
      std::function<std::unique_ptr<ChannelHandler>(const std::string& path, const std::string& session,
                                                    std::shared_ptr<WsConnection> connection)>;

  // Opens, binds and listens; throws boost::system::system_error naming the failed step
  // ("open", "bind" or "listen").
  WsListener(int port, ChannelMaker makeChannel);
  ~WsListener();  // Stop, then JoinWorkers
  WsListener(const WsListener&) = delete;
  WsListener& operator=(const WsListener&) = delete;

  // Starts the worker and I/O threads and accepting; throws std::system_error when a
  // thread cannot be made.
  void Start();
  // Refuses new connections and ends every open one; what connections have queued is
  // dropped. Never waits on a peer.
  void Stop();
  // Waits at most `limit` for the channel work already running to finish; true when it did.
  bool WaitForHandlers(std::chrono::milliseconds limit);
  // Lets the workers finish (the channels' closes) and joins them.
  void JoinWorkers();

  int BoundPort() const;
  // The I/O threads' context, for work that other threads queue onto them.
  boost::asio::io_context& Io();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
