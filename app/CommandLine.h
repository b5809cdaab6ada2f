#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr std::uint16_t kDefaultPort = 5999;

// What the command line asks for besides running: the usage text or the version, both
// answered before anything starts. The first of "--help"/"-h"/"--version" wins.
enum class InfoRequest { None, Help, Version };

// Everything the arguments say, from one pass over them. Reading logs nothing: the
// program logs the invalid --port values once its log is set up (LogInvalidPorts).
struct CommandLine {
  InfoRequest info = InfoRequest::None;
  // "--no-daemon" anywhere after the program name.
  bool noDaemon = false;
  // "--virtual-devices" (Linux only): start on the virtual device world, never on a sound
  // server, whatever state.json stored.
  bool virtualDevices = false;
  // From "--port N" or "--port=N": the first valid value wins, 5999 when none is valid.
  std::uint16_t port = kDefaultPort;
  std::vector<std::string> invalidPorts;  // the --port values before it that were no port
  // Arguments that look like options ("-" first) and are none of ours, in order. The
  // value after "--port" is the option's, not an option of its own.
  std::vector<std::string> unknownOptions;
};

CommandLine ReadCommandLine(int argc, char** argv);

// Logs each of the command line's invalid --port values as an error.
void LogInvalidPorts(const CommandLine& commandLine);

// One answer of ReadCommandLine each, for a caller that needs only that one.
bool HasNoDaemonFlag(int argc, char** argv);
// The port, with the invalid values logged.
std::uint16_t ParsePort(int argc, char** argv);

// The --help text: the options, where the state and the log live, how to stop the program.
std::string UsageText(const std::string& version, const std::string& statePath, const std::string& logPath);
