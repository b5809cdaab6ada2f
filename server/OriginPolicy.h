#pragma once

#include <string>
#include <utility>

// Which browser pages may talk to the bridge, and how a request target names its session.

// True for a missing Origin, plain-HTTP localhost / 127.0.0.1 origins with an
// optional numeric port, and the web application's own HTTPS origins.
bool IsOriginAllowed(const std::string& origin);

// origin == base, or base + ":" + one or more ASCII digits.
bool MatchesLoopbackOrigin(const std::string& origin, const std::string& base);

// Splits "/path?query" into the path and the raw (not percent-decoded) value of the
// last "session" parameter; the session is empty when absent.
std::pair<std::string, std::string> ParseTarget(const std::string& target);
