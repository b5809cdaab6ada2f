#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/WsConnection.h"

// The listening socket on 127.0.0.1 and everything up to the WebSocket upgrade: accept,
// the one HTTP request of a connection, the Origin policy, CORS preflights and routing.
// All socket I/O runs asynchronously on one I/O thread of its own.
class WsListener {
 public:
  // Makes the channel for an upgraded connection on path ("/control.ws", ...).
  using ChannelMaker = std::function<std::unique_ptr<ChannelHandler>(
      const std::string& path, const std::string& session, std::shared_ptr<WsConnection> connection)>;

  // Opens, binds and listens; throws boost::system::system_error naming the failed step
  // ("open", "bind" or "listen").
  WsListener(int port, ChannelMaker makeChannel);
  ~WsListener();  // Stop, then waits for every connection's worker thread
  WsListener(const WsListener&) = delete;
  WsListener& operator=(const WsListener&) = delete;

  // Starts accepting on the I/O thread.
  void Start();
  // Refuses new connections and ends every open one; never waits on a peer.
  void Stop();
  // Waits until every connection's worker thread has finished its channel.
  void WaitForConnectionThreads();

  int BoundPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
