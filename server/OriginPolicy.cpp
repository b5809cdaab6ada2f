#include "server/OriginPolicy.h"

#include <array>

namespace {

// The web application's production and staging origins.
const std::array<const char*, 4> kAppOrigins = {
    "https://tarvio.com",
    "https://www.tarvio.com",
    "https://staging.tarvio.com",
    "https://www.staging.tarvio.com",
};

}  // namespace

bool MatchesLoopbackOrigin(const std::string& origin, const std::string& base) {
  if (origin == base) return true;
  if (origin.size() <= base.size() + 1) return false;
  if (origin.compare(0, base.size(), base) != 0 || origin[base.size()] != ':') return false;
  for (size_t i = base.size() + 1; i < origin.size(); ++i) {
    if (origin[i] < '0' || origin[i] > '9') return false;
  }
  return true;
}

bool IsOriginAllowed(const std::string& origin) {
  // No Origin field: a local program, not a browser page. "null" is what sandboxed
  // frames, data: and file: pages send, so it names no page we could trust.
  if (origin.empty()) return true;
  if (MatchesLoopbackOrigin(origin, "http://localhost")) return true;
  if (MatchesLoopbackOrigin(origin, "http://127.0.0.1")) return true;
  for (const char* allowed : kAppOrigins) {
    if (origin == allowed) return true;
  }
  return false;
}

std::pair<std::string, std::string> ParseTarget(const std::string& target) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {target, std::string()};
  std::string path = target.substr(0, q);
  std::string session;
  size_t start = q + 1;
  while (start <= target.size()) {
    size_t end = target.find('&', start);
    if (end == std::string::npos) end = target.size();
    const std::string piece = target.substr(start, end - start);
    const auto eq = piece.find('=');
    if (eq != std::string::npos && piece.compare(0, eq, "session") == 0 && eq == 7) {
      session = piece.substr(eq + 1);
    }
    start = end + 1;
  }
  return {path, session};
}
