#include "server/JsonReply.h"

nlohmann::json EchoCmdAndId(nlohmann::json reply, const nlohmann::json& request) {
  if (request.is_object()) {
    if (auto it = request.find("cmd"); it != request.end()) reply["cmd"] = *it;
    if (auto it = request.find("id"); it != request.end()) reply["id"] = *it;
  }
  return reply;
}

nlohmann::json MakeError(const nlohmann::json& request, ErrorCode code, const std::string& message) {
  nlohmann::json reply = {{"status", "error"}, {"code", ErrorCodeName(code)}, {"message", message}};
  return EchoCmdAndId(std::move(reply), request);
}

std::string SerializeJson(const nlohmann::json& value) {
  // Invalid UTF-8 (only possible from a device name the platform mangled) is replaced
  // rather than thrown, so one odd string cannot kill a reply.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json ParseMessageJson(const std::string& text) {
  using json = nlohmann::json;
  // The parser itself does not recurse; the depth callback stops it at the first level
  // too deep.
  const json::parser_callback_t limitDepth = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxMessageDepth) {
      throw json::parse_error::create(101, 0, "nesting deeper than " + std::to_string(kMaxMessageDepth) + " levels",
                                      nullptr);
    }
    return true;
  };
  return json::parse(text, limitDepth, true, false);
}
