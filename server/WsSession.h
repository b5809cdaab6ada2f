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
#include "server/WsConnection.h"

// The WebSocket side of one accepted socket, from the upgrade on: Beast's stream driven
// asynchronously on the I/O thread, an outbound queue per connection, and a worker
// thread that runs the channel. Only the listener starts sessions.

using ChannelFactory = std::function<std::unique_ptr<ChannelHandler>(std::shared_ptr<WsConnection>)>;

struct WsSessionSetup {
  std::string session;                                            // for log lines
  std::vector<std::pair<std::string, std::string>> upgradeFields;  // added to the 101 response
  std::string leftover;                                           // bytes read past the request
  const char* threadName = "ws-conn";                             // the worker thread's name
};

// Accepts the upgrade for the request already read. On success the channel made by
// makeChannel runs on its own worker thread until the connection ends; a refused
// upgrade gets the WebSocket layer's own error response and a WARN line.
void StartWsSession(boost::asio::ip::tcp::socket socket,
                    boost::beast::http::request<boost::beast::http::string_body> request,
                    WsSessionSetup setup, ChannelFactory makeChannel,
                    std::shared_ptr<ConnectionTracker> tracker);
