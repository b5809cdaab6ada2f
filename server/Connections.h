#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/WsConnection.h"

// Messages longer than this are handled on a worker even when they need no waiting:
// parsing them on an I/O thread would hold up the other connections it serves.
constexpr std::size_t kMaxQuickMessageBytes = 64 * 1024;

// The per-socket records of the three channels, shared between the channel's worker
// thread and whoever routes messages to it.

struct ControlConnection {
  std::uint64_t id = 0;
  std::string session;
  std::shared_ptr<WsConnection> ws;
};

struct AudioConnection {
  std::string session;
  std::shared_ptr<WsConnection> ws;
};

struct SidetoneConnection {
  std::string session;
  std::shared_ptr<WsConnection> ws;
};
