#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The reply envelope shared by the control and sidetone channels.

// Copies "cmd" and "id" from the request into the reply, each when present.
nlohmann::json EchoCmdAndId(nlohmann::json reply, const nlohmann::json& request);

// {"status": "error", "code": code, "message": message} plus the request's "cmd" and "id".
nlohmann::json MakeError(const nlohmann::json& request, const std::string& code,
                         const std::string& message);

// Compact text with sorted keys and raw UTF-8, as sent on the wire.
std::string SerializeJson(const nlohmann::json& value);
