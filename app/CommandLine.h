#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr std::uint16_t kDefaultPort = 5999;

// True when any argument after the program name is exactly "--no-daemon".
bool HasNoDaemonFlag(int argc, char** argv);

// True when any argument is exactly "--virtual-devices" (Linux only: start on the virtual
// device world, never on a sound server, whatever state.json stored).
bool HasVirtualDevicesFlag(int argc, char** argv);

// The listening port from "--port N" or "--port=N"; the first valid value wins,
// invalid values are logged and skipped, 5999 when none is valid.
std::uint16_t ParsePort(int argc, char** argv);

// What the command line asks for besides running: the usage text or the version, both
// answered before anything starts. The first of "--help"/"-h"/"--version" wins.
enum class InfoRequest { None, Help, Version };
InfoRequest FindInfoRequest(int argc, char** argv);

// Arguments that look like options ("-" first) and are none of ours, in order. The value
// after "--port" is the option's, not an option of its own.
std::vector<std::string> UnknownOptions(int argc, char** argv);

// The --help text: the options, where the state and the log live, how to stop the program.
std::string UsageText(const std::string& version, const std::string& statePath, const std::string& logPath);
