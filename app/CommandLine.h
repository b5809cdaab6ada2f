#pragma once

#include <cstdint>

constexpr std::uint16_t kDefaultPort = 5999;

// True when any argument after the program name is exactly "--no-daemon".
bool HasNoDaemonFlag(int argc, char** argv);

// The listening port from "--port N" or "--port=N"; the first valid value wins,
// invalid values are logged and skipped, 5999 when none is valid.
std::uint16_t ParsePort(int argc, char** argv);
