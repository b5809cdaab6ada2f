#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct ServerState;

// The control channel's command table: one request in, one reply out, with the
// argument checks, error texts and the audio claim rules of each command.
class ControlCommands {
 public:
  explicit ControlCommands(ServerState& state) : state_(state) {}

  // The dispatcher for a parsed request.
  nlohmann::json Handle(const nlohmann::json& request, std::uint64_t connectionId, const std::string& session);
  // A text message as the channel receives it: parsed, handled and serialised, with
  // BAD_JSON for text that is not JSON and INTERNAL_ERROR for anything unexpected.
  std::string HandleText(const std::string& text, std::uint64_t connectionId, const std::string& session);
  // As HandleText for a message whose reply needs no waiting (get_version, monitor, and
  // every message refused before it reaches the engine); nullopt for the others, which
  // go to a worker thread.
  std::optional<std::string> HandleTextNow(const std::string& text, std::uint64_t connectionId,
                                           const std::string& session);

 private:
  std::string ReplyText(const nlohmann::json& request, std::uint64_t connectionId, const std::string& session);
  nlohmann::json HandleOpenAudio(const nlohmann::json& request, const std::string& session);
  nlohmann::json HandleSetJitterBuffer(const nlohmann::json& request);

  ServerState& state_;
};
