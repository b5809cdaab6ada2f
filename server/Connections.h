#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/WsConnection.h"

// The per-socket records of the three channels, shared between the channel's worker
// thread and whoever routes messages to it.

struct ControlConnection {
  std::uint64_t id = 0;
  std::string session;
  std::shared_ptr<WsConnection> stream;
};

struct AudioConnection {
  std::string session;
  std::shared_ptr<WsConnection> stream;
};

struct SidetoneConnection {
  std::string session;
  std::shared_ptr<WsConnection> stream;
};
