#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "backends/ErrorCode.h"

// The reply envelope shared by the control and sidetone channels.

// Copies "cmd" and "id" from the request into the reply, each when present.
nlohmann::json EchoCmdAndId(nlohmann::json reply, const nlohmann::json& request);

// {"status": "error", "code": the code's name, "message": message} plus the request's "cmd"
// and "id".
nlohmann::json MakeError(const nlohmann::json& request, ErrorCode code, const std::string& message);

// Parses one message's text (exceptions on, no comments). Values nested deeper than
// kMaxMessageDepth are refused with a parse error: copying or echoing such a value would
// recurse once per level and could overflow a thread's stack.
constexpr int kMaxMessageDepth = 64;
nlohmann::json ParseMessageJson(const std::string& text);

// Compact text with sorted keys and raw UTF-8, as sent on the wire.
std::string SerializeJson(const nlohmann::json& value);
