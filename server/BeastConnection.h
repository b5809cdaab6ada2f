#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/ConnectionTracker.h"
#include "server/WorkerPool.h"
#include "server/WsConnection.h"

// The WebSocket side of one accepted socket, from the upgrade on: Beast's websocket::stream driven
// asynchronously on the connection's strand of the I/O threads, an outbound queue per
// connection, and the channel, whose steps run on the shared worker pool one at a time
// (or at once on the strand, for a message that needs no waiting). Only the listener
// starts connections.

using ChannelFactory = std::function<std::unique_ptr<ChannelHandler>(std::shared_ptr<WsConnection>)>;

struct WsConnectionSetup {
  std::string session;                                             // the page's session, for log lines
  std::vector<std::pair<std::string, std::string>> upgradeFields;  // added to the 101 response
  std::string leftover;                                            // bytes read past the request
};

// What every connection shares with the listener.
struct WsConnectionShared {
  std::shared_ptr<ConnectionTracker> tracker;  // Stop's reach, the connection count
  std::shared_ptr<WorkerPool> workers;         // where the channel's steps run
};

// Accepts the upgrade for the request already read; the caller has taken the
// connection's place under the limit (TryReserveConnection), which the connection gives
// back when it ends. On success the channel made by makeChannel serves the connection
// until it ends; a refused upgrade gets the WebSocket layer's own error response and a
// WARN line.
void StartWsConnection(boost::asio::ip::tcp::socket socket,
                       boost::beast::http::request<boost::beast::http::string_body> request, WsConnectionSetup setup,
                       ChannelFactory makeChannel, WsConnectionShared shared);
