// The /control.ws command table.
#include "server/ControlCommands.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "base/JsonNumber.h"
#include "base/Log.h"
#include "base/Version.h"
#include "engine/AudioEngine.h"
#include "engine/JitterBufferSettings.h"
#include "serial/ComPortInfo.h"
#include "serial/ComPortScanner.h"
#include "server/JsonReply.h"
#include "server/Protocol.h"
#include "server/ServerState.h"

using nlohmann::json;

namespace {

// Reply text for set_jitter_buffer, close_audio and set_mute when the calling session does not
// hold the claim. open_audio never sends it, because that command takes the claim itself.
constexpr const char* kNotClaimed = "Another session's open_audio holds the audio stream.";
// The limits in this text are plain words. HandleOpenAudio checks 8000 to 192000 and IsStreamSide
// checks 1 or 2 channels, so a changed limit has to be changed here as well.
constexpr const char* kOpenAudioShape =
    "open_audio requires sampleRate (8000-192000) and playback {deviceId, channels 1|2}; capture "
    "{deviceId, channels 1|2} is optional.";
constexpr const char* kPlaybackQueueShape =
    "playbackQueue {mode: \"live\" or \"queued\", maxExtraMs: 0-500} is optional; maxExtraMs goes with live.";
// The 0-500 here is literal text while ParseAdaptive checks against kMaxJitterBufferMs, so the two
// have to be kept in step.
constexpr const char* kAdaptiveOpenShape =
    "adaptiveJitterBuffer {minMs, maxMs: 0-500, min <= max} replaces jitterBufferMs, with the opus codec.";

// True only for JSON integers within lo..hi; 20.0 is a float and fails. Unsigned values are
// compared with hi as unsigned first, so one above the signed range is refused before the cast to
// signed could turn it negative. This needs hi to be non-negative. With 1..2, the value 2 passes
// and 3 fails at the first comparison.
bool IsIntegerIn(const json& value, std::int64_t lo, std::int64_t hi) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi) &&
           lo <= static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return value.get<std::int64_t>() >= lo && value.get<std::int64_t>() <= hi;
  return false;
}

// An endpoint description of open_audio: {"deviceId": string, "channels": 1|2}.
bool IsStreamSide(const json& value) {
  // Other keys are ignored, which lets playback carry its "codec". An empty deviceId string
  // passes. Once this returns true, deviceId can be read as a string and channels as a 16-bit
  // number without further checks.
  if (!value.is_object()) return false;
  auto id = value.find("deviceId");
  auto channels = value.find("channels");
  return id != value.end() && id->is_string() && channels != value.end() && IsIntegerIn(*channels, 1, 2);
}

// select_devices' {"playback": bool, "capture": bool} (each optional): true drops that
// direction's selection, which cannot go with a device id for the same direction.
bool ReadFollowsDefault(const json& value, DeviceSelection& selection) {
  // The device ids must already be in the selection, since the last step compares the flags
  // against them. A value that is not an object ends here as a plain refusal; value() below would
  // throw on it.
  if (!value.is_object()) return false;
  for (const auto& [key, flag] : value.items()) {
    // Unknown keys are refused along with non-boolean flags, so a misspelt direction is reported
    // instead of being silently read as false.
    if ((key != "playback" && key != "capture") || !flag.is_boolean()) return false;
  }
  selection.playbackFollowsDefault = value.value("playback", false);
  selection.captureFollowsDefault = value.value("capture", false);
  // For example, playback true together with a playbackDeviceId is refused, while capture true
  // with a null captureDeviceId passes, because null leaves captureDeviceId unset.
  return !(selection.playbackFollowsDefault && selection.playbackDeviceId) &&
         !(selection.captureFollowsDefault && selection.captureDeviceId);
}

// Limits of the adaptive jitter buffer in milliseconds. The defaults stand for whichever key the
// request leaves out.
struct AdaptiveBounds {
  std::uint32_t minMs = kDefaultAdaptiveMinMs;
  std::uint32_t maxMs = kDefaultAdaptiveMaxMs;
};

// Reads {minMs, maxMs} (each optional, 0-500, min <= max); nullopt when invalid.
// The page's choice for audio it sends ahead of the device: live (standing latency is
// removed) unless it asks for a queue that plays out in full.
std::optional<QueuePolicy> ParseQueuePolicy(const json& value) {
  // nullopt means the value is malformed. Keys left out keep the defaults of QueuePolicy, and
  // unknown keys are ignored.
  if (!value.is_object()) return std::nullopt;
  QueuePolicy policy;
  // The mode is read before maxExtraMs because the check there depends on policy.live: {"mode":
  // "queued"} passes, but adding "maxExtraMs": 100 to it is refused.
  if (auto mode = value.find("mode"); mode != value.end()) {
    if (!mode->is_string() || (*mode != "live" && *mode != "queued")) return std::nullopt;
    policy.live = *mode == "live";
  }
  if (auto extra = value.find("maxExtraMs"); extra != value.end()) {
    if (!IsIntegerIn(*extra, 0, 500) || !policy.live) return std::nullopt;
    policy.maxExtraMs = extra->get<std::uint32_t>();
  }
  return policy;
}

// Accepts either key alone, so {"minMs": 40} is paired with the default maximum. nullopt means a
// wrong type, a value out of range or crossed limits.
std::optional<AdaptiveBounds> ParseAdaptive(const json& value) {
  if (!value.is_object()) return std::nullopt;
  AdaptiveBounds bounds;
  for (const char* key : {"minMs", "maxMs"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!IsIntegerIn(*it, 0, kMaxJitterBufferMs)) return std::nullopt;
    (std::string(key) == "minMs" ? bounds.minMs : bounds.maxMs) = it->get<std::uint32_t>();
  }
  // Compared only after both keys are read, so a single given limit is also checked against the
  // default of the other. Equal limits are allowed.
  if (bounds.minMs > bounds.maxMs) return std::nullopt;
  return bounds;
}

// Reads a value "with conversion" into a 32-bit integer; types other than numbers and
// bools raise the JSON library's type error, which the session reports as BAD_JSON.
std::int32_t ReadInt32(const json& value) {
  // When the helper yields no number, the library's own conversion decides, and it throws for
  // null, strings, arrays and objects.
  if (std::optional<std::int32_t> number = ReadSaturatedInt32(value)) return *number;
  return value.get<std::int32_t>();
}

// The exception's text goes to the log only; the client gets a fixed sentence.
std::string UnexpectedErrorReply(const std::exception& e) {
  Log(LogLevel::Error, std::string("WsServer: unexpected error handling control message: ") + e.what());
  return SerializeJson(MakeError(json::object(), ErrorCode::InternalError, "Unexpected server error."));
}

// Commands that wait for the engine or for the system (the serial scan). Everything else
// is answered on the spot.
bool NeedsWorker(const json& request) {
  // This list has to follow Handle: a new command there that waits on the engine or the system
  // must be added here, or HandleTextNow would run it on the I/O thread and hold up the other
  // connections served by it.
  static const char* const kWaiting[] = {
      "scan_com_ports",     "list_audio_backends", "select_backend",    "list_audio_devices", "get_state", "open_audio",
      "get_playback_stats", "select_devices",      "set_jitter_buffer", "close_audio",        "set_mute"};
  // Malformed requests need no worker, since Handle refuses them before it reaches the engine. The
  // same goes for unknown commands, which match no name in the list.
  if (!request.is_object()) return false;
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return false;
  const std::string& name = cmd->get_ref<const std::string&>();
  return std::any_of(std::begin(kWaiting), std::end(kWaiting), [&name](const char* c) { return name == c; });
}

}  // namespace

namespace {

// Parses a control message into `request`; a message that is not JSON gets its error reply.
std::optional<std::string> ParseOrErrorReply(const std::string& text, json& request) {
  // nullopt is the success case here, with `request` filled in. The error reply is built on an
  // empty object because there is no parsed request to take anything from.
  try {
    request = ParseMessageJson(text);
  } catch (const json::exception& e) {
    return SerializeJson(MakeError(json::object(), ErrorCode::BadJson, e.what()));
  } catch (const std::exception& e) {
    return UnexpectedErrorReply(e);
  }
  return std::nullopt;
}

}  // namespace

// The worker's path: runs any command to its end and may block while the engine or the serial scan
// answers.
std::string ControlCommands::HandleText(const std::string& text, std::uint64_t connectionId,
                                        const std::string& session) {
  json request;
  if (auto error = ParseOrErrorReply(text, request)) return *error;
  return ReplyText(request, connectionId, session);
}

// nullopt means that nothing has been carried out and the caller must pass the same text to
// HandleText on a worker, which parses it again. A parse error is answered here at once.
std::optional<std::string> ControlCommands::HandleTextNow(const std::string& text, std::uint64_t connectionId,
                                                          const std::string& session) {
  json request;
  if (auto error = ParseOrErrorReply(text, request)) return error;
  if (NeedsWorker(request)) return std::nullopt;
  return ReplyText(request, connectionId, session);
}

// Turns exceptions from Handle into replies, so handlers can read optional fields with value() and
// leave wrong types to the library. A numeric "vid" in scan_com_ports, for instance, throws a type
// error and comes back as BadJson. The json::exception handler has to stand first, as that type
// derives from std::exception.
std::string ControlCommands::ReplyText(const json& request, std::uint64_t connectionId, const std::string& session) {
  json reply;
  try {
    reply = Handle(request, connectionId, session);
  } catch (const json::exception& e) {
    reply = MakeError(json::object(), ErrorCode::BadJson, e.what());
  } catch (const std::exception& e) {
    return UnexpectedErrorReply(e);
  }
  return SerializeJson(reply);
}

json ControlCommands::Handle(const json& request, std::uint64_t connectionId, const std::string& session) {
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    return MakeError(request, ErrorCode::InvalidArgs, "Message must be a JSON object with a string 'cmd' field.");
  }
  const std::string cmd = request["cmd"].get<std::string>();
  auto ok = [&](json reply) { return EchoCmdAndId(std::move(reply), request); };
  auto invalid = [&](const char* message) { return MakeError(request, ErrorCode::InvalidArgs, message); };
  // Asked anew at each call rather than stored, since the claim can move to another session
  // between commands.
  auto claimed = [&] { return state_.registry.HoldsClaim(session); };

  if (cmd == "scan_com_ports") {
    const std::string vid = request.value("vid", std::string());
    const std::string pid = request.value("pid", std::string());
    json ports = json::array();
    // A failed enumeration gives an empty list, so the reply is then still "ok" with no ports.
    for (const auto& port : ScanComPorts(vid, pid)) ports.push_back(ComPortToJson(port));
    return ok({{"status", "ok"}, {"ports", std::move(ports)}});
  }
  if (cmd == "monitor") {
    const std::string topic = request.value("topic", std::string());
    auto enable = request.find("enable");
    if ((topic != "levels" && topic != "decoder_stats") || enable == request.end() || !enable->is_boolean()) {
      return invalid("monitor requires topic (\"levels\" | \"decoder_stats\") and enable (bool).");
    }
    const bool on = enable->get<bool>();
    // Subscriptions belong to the connection, not the session, so two control connections of one
    // session choose their topics separately.
    state_.hub.Subscribe(connectionId, topic == "levels" ? ControlHub::Topic::Levels : ControlHub::Topic::DecoderStats,
                         on);
    return ok({{"status", "ok"}, {"topic", topic}, {"enable", on}});
  }
  if (cmd == "get_version") return ok({{"status", "ok"}, {"version", kTarvioVersion}});
  if (cmd == "list_audio_backends") return ok(ReplyJson(state_.engine.ListAudioBackends()));
  if (cmd == "select_backend") {
    auto backend = request.find("backend");
    if (backend == request.end() || !backend->is_string()) {
      return invalid("select_backend requires a string 'backend'.");
    }
    return ok(ReplyJson(state_.engine.SelectBackend(backend->get<std::string>())));
  }
  if (cmd == "list_audio_devices") return ok(ReplyJson(state_.engine.ListAudioDevices()));
  if (cmd == "get_state") return ok(ReplyJson(state_.engine.GetState()));
  if (cmd == "open_audio") return HandleOpenAudio(request, session);
  if (cmd == "get_playback_stats") return ok(ReplyJson(state_.engine.GetPlaybackStats()));
  if (cmd == "select_devices") {
    auto playback = request.find("playbackDeviceId");
    auto capture = request.find("captureDeviceId");
    if ((playback != request.end() && !playback->is_string()) ||
        (capture != request.end() && !capture->is_string() && !capture->is_null())) {
      return invalid("select_devices takes playbackDeviceId (string) and/or captureDeviceId (string|null).");
    }
    DeviceSelection selection;
    if (playback != request.end()) selection.playbackDeviceId = playback->get<std::string>();
    // Keeps three cases apart: a missing key leaves captureGiven false, null sets it without an
    // id, and a string sets both.
    selection.captureGiven = capture != request.end();
    if (selection.captureGiven && capture->is_string()) selection.captureDeviceId = capture->get<std::string>();
    if (auto follows = request.find("followsDefault"); follows != request.end()) {
      if (!ReadFollowsDefault(*follows, selection)) {
        return invalid(
            "select_devices takes followsDefault {playback: bool, capture: bool}; true goes without a deviceId for "
            "that direction.");
      }
    }
    return ok(ReplyJson(state_.engine.SelectDevices(selection)));
  }
  if (cmd == "set_jitter_buffer") {
    // The claim is checked before the arguments, so a session without it gets NotClaimed even for
    // a malformed request.
    if (!claimed()) return MakeError(request, ErrorCode::NotClaimed, kNotClaimed);
    return HandleSetJitterBuffer(request);
  }
  if (cmd == "close_audio") {
    if (!claimed()) return MakeError(request, ErrorCode::NotClaimed, kNotClaimed);
    return ok(ReplyJson(state_.engine.CloseAudio()));
  }
  if (cmd == "set_mute") {
    if (!claimed()) return MakeError(request, ErrorCode::NotClaimed, kNotClaimed);
    auto playback = request.find("playback");
    auto capture = request.find("capture");
    if ((playback != request.end() && !playback->is_boolean()) ||
        (capture != request.end() && !capture->is_boolean())) {
      return invalid("set_mute takes playback and/or capture (bool).");
    }
    // A direction missing from the request stays unset, which the engine can tell from false:
    // {"capture": true} passes an empty p and a true c.
    std::optional<bool> p, c;
    if (playback != request.end()) p = playback->get<bool>();
    if (capture != request.end()) c = capture->get<bool>();
    return ok(ReplyJson(state_.engine.SetMute(p, c)));
  }
  return MakeError(request, ErrorCode::UnknownCommand, "Unrecognized cmd: " + cmd);
}

json ControlCommands::HandleSetJitterBuffer(const json& request) {
  auto fixed = request.find("jitterBufferMs");
  auto adaptive = request.find("adaptiveJitterBuffer");
  const bool hasFixed = fixed != request.end();
  // Equal flags mean both keys were given or neither was; exactly one is required.
  if (hasFixed == (adaptive != request.end())) {
    return MakeError(request, ErrorCode::InvalidArgs,
                     "set_jitter_buffer takes either jitterBufferMs or adaptiveJitterBuffer {minMs, maxMs}.");
  }
  if (hasFixed) {
    if (!IsIntegerIn(*fixed, 0, INT64_MAX)) {
      return MakeError(request, ErrorCode::InvalidArgs, "set_jitter_buffer requires a non-negative jitterBufferMs.");
    }
    const std::uint64_t ms = fixed->get<std::uint64_t>();
    // Clamped before narrowing, so 5000000000 becomes 4294967295 instead of wrapping to 705032704.
    const auto value = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, UINT32_MAX));
    return EchoCmdAndId(ReplyJson(state_.engine.SetJitterBuffer(value)), request);
  }
  auto bounds = ParseAdaptive(*adaptive);
  if (!bounds) {
    return MakeError(request, ErrorCode::InvalidArgs,
                     "adaptiveJitterBuffer takes minMs and maxMs in 0-500, min <= max.");
  }
  return EchoCmdAndId(ReplyJson(state_.engine.SetAdaptiveJitterBuffer(bounds->minMs, bounds->maxMs)), request);
}

// Checks the whole request first, then takes the claim and opens the stream. Every refusal returns
// before the claim is touched, so a bad request cannot take the audio from its present holder.
json ControlCommands::HandleOpenAudio(const json& request, const std::string& session) {
  auto sampleRate = request.find("sampleRate");
  auto capture = request.find("capture");
  auto playback = request.find("playback");
  // A null capture counts as a missing one: playback only.
  const bool captureOk = capture == request.end() || capture->is_null() || IsStreamSide(*capture);
  if (sampleRate == request.end() || !IsIntegerIn(*sampleRate, 8000, 192000) || !captureOk ||
      playback == request.end() || !IsStreamSide(*playback)) {
    return MakeError(request, ErrorCode::InvalidArgs, kOpenAudioShape);
  }
  const std::string codec = playback->value("codec", std::string("f32"));
  if (codec != "f32" && codec != "opus") {
    return MakeError(request, ErrorCode::InvalidArgs, "playback.codec must be \"f32\" or \"opus\".");
  }
  const bool opus = codec == "opus";
  const auto rate = sampleRate->get<std::uint32_t>();
  if (opus && rate != 48000) {
    return MakeError(request, ErrorCode::InvalidArgs, "The opus codec runs at sampleRate 48000.");
  }
  const bool hasJitter = request.contains("jitterBufferMs");
  // Without a value from the page the default depends on the codec. A null or a string here is not
  // treated as missing.
  const std::int32_t jitterBufferMs =
      hasJitter ? ReadInt32(request["jitterBufferMs"]) : (opus ? kOpenJitterBufferMsOpus : kOpenJitterBufferMsF32);

  StreamRequest stream;
  if (auto adaptive = request.find("adaptiveJitterBuffer"); adaptive != request.end()) {
    auto bounds = ParseAdaptive(*adaptive);
    // Adaptive limits exclude a fixed jitterBufferMs, even a valid one. Unlike capture and
    // playbackQueue, a null adaptiveJitterBuffer is refused, since ParseAdaptive accepts objects
    // only.
    if (!bounds || AdaptiveJitterBufferNeedsOpus(true, opus) || hasJitter)
      return MakeError(request, ErrorCode::InvalidArgs, kAdaptiveOpenShape);
    stream.adaptiveJitterBuffer = {bounds->minMs, bounds->maxMs, true};
  }
  if (auto queue = request.find("playbackQueue"); queue != request.end() && !queue->is_null()) {
    auto policy = ParseQueuePolicy(*queue);
    if (!policy) return MakeError(request, ErrorCode::InvalidArgs, kPlaybackQueueShape);
    stream.queue = *policy;
  }
  stream.playbackDeviceId = (*playback)["deviceId"].get<std::string>();
  stream.playbackChannels = (*playback)["channels"].get<std::uint16_t>();
  stream.codec = opus ? Codec::Opus : Codec::F32;
  stream.sampleRate = rate;
  stream.jitterBufferMs = static_cast<std::uint32_t>(jitterBufferMs);
  if (capture != request.end() && !capture->is_null()) {
    stream.captureDeviceId = (*capture)["deviceId"].get<std::string>();
    stream.captureChannels = (*capture)["channels"].get<std::uint16_t>();
  }
  // Taken without asking who holds it, so an open from another session moves the claim here. It
  // comes before the engine call, and this method does not give it back whatever the engine
  // answers.
  state_.ClaimAudio(session);
  return EchoCmdAndId(ReplyJson(state_.engine.OpenAudio(stream)), request);
}
