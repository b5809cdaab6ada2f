/*
 * Turns the program's arguments into one CommandLine value and builds the help text. A single
 * left-to-right pass fills that value, and the smaller entry points run the same pass again and
 * return one field of it. Bad input never stops the pass: unusable port values and unknown options
 * are collected in the result for the caller to log. The help text repeats limits and names that
 * are set elsewhere, so the two must change together.
 */
#include "app/CommandLine.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/Log.h"

namespace {

// strtol-style reading into a 32-bit value: leading blanks, a sign, digits, nothing after.
std::optional<std::uint16_t> ReadPort(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(begin, &end, 10);
  if (end == begin) return std::nullopt;     // no digit consumed
  if (*end != '\0') return std::nullopt;     // trailing text
  if (value > INT32_MAX) value = INT32_MAX;  // saturate like a 32-bit read
  if (value < INT32_MIN) value = INT32_MIN;
  // The range is tested on the wide value, before the cast to 16 bits. Cast first, 65537 would
  // wrap to 1 and pass as a port.
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

CommandLine ReadCommandLine(int argc, char** argv) {
  CommandLine options;
  std::optional<std::uint16_t> port;
  // The two flags count wherever they stand, a --port value included: "--port --no-daemon"
  // lacks its number, not its flag.
  auto takeFlag = [&options](const std::string& arg) {
    if (arg == "--no-daemon") options.noDaemon = true;
#ifndef _WIN32
    if (arg == "--virtual-devices") options.virtualDevices = true;
#endif
  };
  auto takePort = [&options, &port](const std::string& value) {
    // Once a port is accepted, later values are not even parsed. "--port abc --port=70000 --port
    // 6000 --port x" yields 6000 and records "abc" and "70000", but not "x".
    if (port) return;
    port = ReadPort(value);
    if (!port) options.invalidPorts.push_back(value);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    takeFlag(arg);
    if (arg == "--port") {
      // Its value is never an option of its own.
      if (i + 1 < argc) {
        // Advancing i consumes the value, so the loop never examines it as an argument. "--port
        // --help" therefore records "--help" as an invalid port and does not ask for the help
        // text.
        const std::string value = argv[++i];
        takeFlag(value);
        takePort(value);
      }
      continue;
    }
    // compare clamps the length to the string's end, so an argument shorter than seven characters
    // is simply unequal. "--port=" passes an empty value on, which ReadPort rejects for having no
    // digit.
    if (arg.compare(0, 7, "--port=") == 0) {
      takePort(arg.substr(7));
      continue;
    }
    if (options.info == InfoRequest::None) {
      if (arg == "--help" || arg == "-h") options.info = InfoRequest::Help;
      if (arg == "--version") options.info = InfoRequest::Version;
    }
    // Arguments without a leading dash are dropped without a record.
    if (arg.empty() || arg[0] != '-' || arg == "--no-daemon") continue;
#ifndef _WIN32
    // On Windows this test is compiled out, so the option lands among the unknown ones.
    if (arg == "--virtual-devices") continue;
#endif
    options.unknownOptions.push_back(arg);
  }
  options.port = port.value_or(kDefaultPort);
  return options;
}

void LogInvalidPorts(const CommandLine& commandLine) {
  for (const std::string& value : commandLine.invalidPorts) Log(LogLevel::Error, "Invalid --port value: " + value);
}

bool HasNoDaemonFlag(int argc, char** argv) { return ReadCommandLine(argc, argv).noDaemon; }

// Each call parses and logs again, so a second call repeats the error lines.
std::uint16_t ParsePort(int argc, char** argv) {
  const CommandLine commandLine = ReadCommandLine(argc, argv);
  LogInvalidPorts(commandLine);
  return commandLine.port;
}

std::string UsageText(const std::string& version, const std::string& statePath, const std::string& logPath) {
#ifdef _WIN32
  const std::string program = "tarvio-bridge.exe";
#else
  const std::string program = "tarvio-bridge";
#endif
  std::string text;
  text += "Usage: " + program + " [--no-daemon] [--port N]\n";
  text += "       " + program + " --help | --version\n";
  text += "\n";
  text += "Tarvio Bridge " + version + " lets web pages on this computer use its sound devices and serial\n";
  text += "ports. It listens on ws://127.0.0.1:<port>/control.ws, /audio.ws and /sidetone.ws.\n";
#ifdef _WIN32
  text += "It runs in the background with an icon in the notification area of the taskbar, whose\n";
  text += "menu chooses the sound mode and devices.\n";
  text += "\n";
  text += "Options:\n";
  text += "  --no-daemon   run in this console window instead: the log goes to the console and\n";
  text += "                there is no tray icon\n";
#else
  text += "It runs in the background, its log going to the file below.\n";
  text += "\n";
  text += "Options:\n";
  text += "  --no-daemon   run in the foreground of this terminal: the log goes to standard output\n";
#endif
  // The default follows kDefaultPort, but the range is plain text and has to match the check in
  // ReadPort.
  text += "  --port N      listen on port N (1-65535, default " + std::to_string(kDefaultPort) + "); also --port=N\n";
#ifndef _WIN32
  text += "  --virtual-devices\n";
  text += "                start on the virtual devices (speakers, headphones, a microphone and a\n";
  text += "                loopback, for tests and demonstrations) instead of the sound server;\n";
  // The second named here is kWait in main.cpp's ChooseStartupBackend.
  text += "                without it the bridge starts on \"pulse\" when a sound server answers\n";
  text += "                within a second (and no other backend was chosen before)\n";
#endif
  text += "  --help, -h    show this text and exit\n";
  text += "  --version     show the version and exit\n";
  text += "Other options are ignored (and named in the log).\n";
  text += "\n";
  text += "Files:\n";
  text += "  settings  " + statePath + "\n";
  text += "  log       " + logPath + " (in the background; a new log at each start,\n";
  // The suffix has to agree with kPreviousLogFileName in RunLog.h.
  text += "            the previous one kept as " + logPath + ".1)\n";
  text += "\n";
#ifdef _WIN32
  text += "Stopping: choose Exit in the tray icon's menu, or press Ctrl+C in the console window\n";
  text += "(--no-daemon). Only one copy runs at a time. Settings are kept for the next start.\n";
#else
  text += "Stopping: Ctrl+C in the terminal, or the signal SIGTERM or SIGHUP (kill; systemctl --user\n";
  text += "stop tarvio-bridge for the service). One copy runs per settings folder. Settings are kept\n";
  text += "for the next start.\n";
#endif
  return text;
}
