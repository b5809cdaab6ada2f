#include "app/CommandLine.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/Log.h"

namespace {

// strtol-style reading into a 32-bit value: leading blanks, a sign, digits, nothing after.
std::optional<std::uint16_t> ReadPort(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(begin, &end, 10);
  if (end == begin) return std::nullopt;  // no digit consumed
  if (*end != '\0') return std::nullopt;  // trailing text
  if (value > INT32_MAX) value = INT32_MAX;  // saturate like a 32-bit read
  if (value < INT32_MIN) value = INT32_MIN;
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool HasNoDaemonFlag(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-daemon") == 0) return true;
  }
  return false;
}

std::uint16_t ParsePort(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::optional<std::string> candidate;
    if (arg == "--port") {
      if (i + 1 < argc) candidate = argv[++i];
    } else if (arg.size() >= 7 && arg.compare(0, 7, "--port=") == 0) {
      candidate = arg.substr(7);
    }
    if (!candidate) continue;
    if (auto port = ReadPort(*candidate)) return *port;
    Log("ERROR", "Invalid --port value: " + *candidate);
  }
  return kDefaultPort;
}
