// The /control.ws channel: envelope, command table, claim and monitor subscriptions.
#include <algorithm>
#include <chrono>
#include <climits>

#include "app/Log.h"
#include "engine/AudioEngine.h"
#include "serial/ComPortInfo.h"
#include "serial/ComPortScanner.h"
#include "server/JsonReply.h"
#include "server/WsServer.h"

using nlohmann::json;

namespace {

constexpr const char* kVersion = "1.0.1";
constexpr const char* kNotClaimed = "Another session's open_audio holds the audio stream.";
constexpr const char* kOpenAudioShape =
    "open_audio requires sampleRate (8000-192000) and playback {deviceId, channels 1|2}; capture "
    "{deviceId, channels 1|2} is optional.";
constexpr const char* kAdaptiveOpenShape =
    "adaptiveJitterBuffer {minMs, maxMs: 0-500, min <= max} replaces jitterBufferMs, with the opus codec.";

bool IsIntegerIn(const json& value, std::int64_t lo, std::int64_t hi) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi) &&
                                           lo <= static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return value.get<std::int64_t>() >= lo && value.get<std::int64_t>() <= hi;
  return false;
}

// An endpoint description of open_audio: {"deviceId": string, "channels": 1|2}.
bool IsStreamSide(const json& value) {
  if (!value.is_object()) return false;
  auto id = value.find("deviceId");
  auto channels = value.find("channels");
  return id != value.end() && id->is_string() && channels != value.end() && IsIntegerIn(*channels, 1, 2);
}

struct AdaptiveBounds {
  std::uint32_t minMs = 20;
  std::uint32_t maxMs = 500;
};

// Reads {minMs, maxMs} (each optional, 0-500, min <= max); nullopt when invalid.
std::optional<AdaptiveBounds> ParseAdaptive(const json& value) {
  if (!value.is_object()) return std::nullopt;
  AdaptiveBounds bounds;
  for (const char* key : {"minMs", "maxMs"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!IsIntegerIn(*it, 0, 500)) return std::nullopt;
    (std::string(key) == "minMs" ? bounds.minMs : bounds.maxMs) = it->get<std::uint32_t>();
  }
  if (bounds.minMs > bounds.maxMs) return std::nullopt;
  return bounds;
}

// Reads a value "with conversion" into a 32-bit integer: any number or bool converts (a
// fraction is truncated, out-of-range values saturate); other types raise the JSON
// library's type error, which the session reports as BAD_JSON.
std::int32_t ReadInt32(const json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d != d) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(d);
  }
  if (value.is_number_unsigned()) return static_cast<std::int32_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT32_MAX));
  if (value.is_number_integer()) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value.get<std::int64_t>(), INT32_MIN, INT32_MAX));
  }
  return value.get<std::int32_t>();
}

}  // namespace

void WsServer::SendJson(const ControlConnection& connection, const json& value) {
  // A failed write is left to the connection's reader, which sees the closure.
  connection.stream->WriteText(SerializeJson(value));
}

json WsServer::MakeClaimEvent(const std::string& session) const {
  return {{"event", "audio_claim"}, {"audioClaim", registry_.HoldsClaim(session)}};
}

void WsServer::Broadcast(const json& event) {
  std::vector<std::shared_ptr<ControlConnection>> targets;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    targets = controlConnections_;
  }
  for (const auto& c : targets) SendJson(*c, event);
}

void WsServer::BroadcastClaimEvents() {
  std::vector<std::shared_ptr<ControlConnection>> targets;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    targets = controlConnections_;
  }
  for (const auto& c : targets) SendJson(*c, MakeClaimEvent(c->session));
}

void WsServer::BroadcastTopic(Topic topic, const json& event) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    for (const auto& [id, flags] : subscriptions_) {
      if (topic == Topic::Levels ? flags.levels : flags.decoderStats) ids.push_back(id);
    }
  }
  if (ids.empty()) return;
  std::vector<std::shared_ptr<ControlConnection>> targets;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& c : controlConnections_) {
      if (std::find(ids.begin(), ids.end(), c->id) != ids.end()) targets.push_back(c);
    }
  }
  for (const auto& c : targets) SendJson(*c, event);
}

void WsServer::ClaimAudio(const std::string& session) {
  auto result = registry_.Claim(session);
  if (result.previousHolder != session) {
    SetActiveAudio(result.audio);
    BroadcastClaimEvents();
  }
}

void WsServer::RunControlSession(std::shared_ptr<WsConnection> stream, const std::string& session) {
  auto connection = std::make_shared<ControlConnection>();
  connection->id = nextControlId_.fetch_add(1);
  connection->session = session;
  connection->stream = stream;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    controlConnections_.push_back(connection);
    if (stopping_) stream->Shutdown();
  }
  registry_.AddControl(session);
  Log("INFO", "WsServer: control client connected (id=" + std::to_string(connection->id) +
                  ", session=" + session + ")");

  SendJson(*connection, {{"event", "state_changed"}, {"state", engine_.GetState()}});
  SendJson(*connection, MakeClaimEvent(session));

  std::string payload;
  bool isText = false;
  while (stream->ReadMessage(payload, isText)) {
    if (!isText) continue;
    json reply;
    try {
      const json request = json::parse(payload, nullptr, true, false);
      reply = HandleControlMessage(request, connection->id, session);
    } catch (const json::exception& e) {
      reply = MakeError(json::object(), "BAD_JSON", e.what());
    } catch (const std::exception& e) {
      Log("ERROR", std::string("WsServer: unexpected error handling control message: ") + e.what());
      reply = MakeError(json::object(), "INTERNAL_ERROR", "Unexpected server error.");
    }
    SendJson(*connection, reply);
  }

  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    subscriptions_.erase(connection->id);
  }
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    std::erase(controlConnections_, connection);
  }
  if (registry_.RemoveControl(session) && registry_.ReleaseClaimIfHolder(session)) {
    SetActiveAudio(nullptr);
    BroadcastClaimEvents();
    engine_.ClientDisconnected();
  }
  Log("INFO", "WsServer: control client disconnected (id=" + std::to_string(connection->id) + ")");
}

json WsServer::HandleControlMessage(const json& request, std::uint64_t connectionId,
                                    const std::string& session) {
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    return MakeError(request, "INVALID_ARGS", "Message must be a JSON object with a string 'cmd' field.");
  }
  const std::string cmd = request["cmd"].get<std::string>();
  auto ok = [&](json reply) { return EchoCmdAndId(std::move(reply), request); };
  auto invalid = [&](const char* message) { return MakeError(request, "INVALID_ARGS", message); };
  auto claimed = [&] { return registry_.HoldsClaim(session); };

  if (cmd == "scan_com_ports") {
    const std::string vid = request.value("vid", std::string());
    const std::string pid = request.value("pid", std::string());
    json ports = json::array();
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
    {
      std::lock_guard<std::mutex> lock(subscriptionsMutex_);
      TopicFlags& flags = subscriptions_[connectionId];
      (topic == "levels" ? flags.levels : flags.decoderStats) = on;
      if (!flags.levels && !flags.decoderStats) subscriptions_.erase(connectionId);
    }
    return ok({{"status", "ok"}, {"topic", topic}, {"enable", on}});
  }
  if (cmd == "get_version") return ok({{"status", "ok"}, {"version", kVersion}});
  if (cmd == "list_audio_backends") return ok(engine_.ListAudioBackends());
  if (cmd == "select_backend") {
    auto backend = request.find("backend");
    if (backend == request.end() || !backend->is_string()) {
      return invalid("select_backend requires a string 'backend'.");
    }
    return ok(engine_.SelectBackend(backend->get<std::string>()));
  }
  if (cmd == "list_audio_devices") return ok(engine_.ListAudioDevices());
  if (cmd == "get_state") return ok({{"status", "ok"}, {"state", engine_.GetState()}});
  if (cmd == "open_audio") return HandleOpenAudio(request, session);
  if (cmd == "get_playback_stats") return ok(engine_.GetPlaybackStats());
  if (cmd == "select_devices") {
    auto playback = request.find("playbackDeviceId");
    auto capture = request.find("captureDeviceId");
    if ((playback != request.end() && !playback->is_string()) ||
        (capture != request.end() && !capture->is_string() && !capture->is_null())) {
      return invalid("select_devices takes playbackDeviceId (string) and/or captureDeviceId (string|null).");
    }
    DeviceSelection selection;
    if (playback != request.end()) selection.playbackDeviceId = playback->get<std::string>();
    selection.captureGiven = capture != request.end();
    if (selection.captureGiven && capture->is_string()) selection.captureDeviceId = capture->get<std::string>();
    return ok(engine_.SelectDevices(selection));
  }
  if (cmd == "set_jitter_buffer") {
    if (!claimed()) return MakeError(request, "NOT_CLAIMED", kNotClaimed);
    return HandleSetJitterBuffer(request);
  }
  if (cmd == "close_audio") {
    if (!claimed()) return MakeError(request, "NOT_CLAIMED", kNotClaimed);
    return ok(engine_.CloseAudio());
  }
  if (cmd == "set_mute") {
    if (!claimed()) return MakeError(request, "NOT_CLAIMED", kNotClaimed);
    auto playback = request.find("playback");
    auto capture = request.find("capture");
    if ((playback != request.end() && !playback->is_boolean()) ||
        (capture != request.end() && !capture->is_boolean())) {
      return invalid("set_mute takes playback and/or capture (bool).");
    }
    std::optional<bool> p, c;
    if (playback != request.end()) p = playback->get<bool>();
    if (capture != request.end()) c = capture->get<bool>();
    return ok(engine_.SetMute(p, c));
  }
  return MakeError(request, "UNKNOWN_COMMAND", "Unrecognized cmd: " + cmd);
}

json WsServer::HandleSetJitterBuffer(const json& request) {
  auto fixed = request.find("jitterBufferMs");
  auto adaptive = request.find("adaptiveJitterBuffer");
  const bool hasFixed = fixed != request.end();
  if (hasFixed == (adaptive != request.end())) {
    return MakeError(request, "INVALID_ARGS",
                     "set_jitter_buffer takes either jitterBufferMs or adaptiveJitterBuffer {minMs, maxMs}.");
  }
  if (hasFixed) {
    if (!IsIntegerIn(*fixed, 0, INT64_MAX)) {
      return MakeError(request, "INVALID_ARGS", "set_jitter_buffer requires a non-negative jitterBufferMs.");
    }
    const std::uint64_t ms = fixed->get<std::uint64_t>();
    const auto value = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, UINT32_MAX));
    return EchoCmdAndId(engine_.SetJitterBuffer(value), request);
  }
  auto bounds = ParseAdaptive(*adaptive);
  if (!bounds) {
    return MakeError(request, "INVALID_ARGS", "adaptiveJitterBuffer takes minMs and maxMs in 0-500, min <= max.");
  }
  return EchoCmdAndId(engine_.SetAdaptiveJitterBuffer(bounds->minMs, bounds->maxMs), request);
}

json WsServer::HandleOpenAudio(const json& request, const std::string& session) {
  auto sampleRate = request.find("sampleRate");
  auto capture = request.find("capture");
  auto playback = request.find("playback");
  const bool captureOk = capture == request.end() || capture->is_null() || IsStreamSide(*capture);
  if (sampleRate == request.end() || !IsIntegerIn(*sampleRate, 8000, 192000) || !captureOk ||
      playback == request.end() || !IsStreamSide(*playback)) {
    return MakeError(request, "INVALID_ARGS", kOpenAudioShape);
  }
  const std::string codec = playback->value("codec", std::string("f32"));
  if (codec != "f32" && codec != "opus") {
    return MakeError(request, "INVALID_ARGS", "playback.codec must be \"f32\" or \"opus\".");
  }
  const bool opus = codec == "opus";
  const auto rate = sampleRate->get<std::uint32_t>();
  if (opus && rate != 48000) {
    return MakeError(request, "INVALID_ARGS", "The opus codec runs at sampleRate 48000.");
  }
  const bool hasJitter = request.contains("jitterBufferMs");
  const std::int32_t jitterBufferMs = hasJitter ? ReadInt32(request["jitterBufferMs"]) : (opus ? 60 : 10);

  StreamRequest stream;
  if (auto adaptive = request.find("adaptiveJitterBuffer"); adaptive != request.end()) {
    auto bounds = ParseAdaptive(*adaptive);
    if (!bounds || !opus || hasJitter) return MakeError(request, "INVALID_ARGS", kAdaptiveOpenShape);
    stream.adaptiveJitterBuffer = {bounds->minMs, bounds->maxMs, true};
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
  ClaimAudio(session);
  return EchoCmdAndId(engine_.OpenAudio(stream), request);
}

void WsServer::MonitorLoop() {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(50);
  std::uint64_t tick = 0;
  std::unique_lock<std::mutex> lock(subscriptionsMutex_);
  for (;;) {
    if (monitorStop_) return;
    subscriptionsCv_.wait_until(lock, deadline, [&] { return monitorStop_ || clock::now() >= deadline; });
    if (monitorStop_) return;
    const bool anySubscriber = !subscriptions_.empty();
    lock.unlock();
    // The snapshot also resets the engine's accumulators, so it is taken every tick.
    json levels = engine_.GetLevels();
    if (anySubscriber) {
      levels["event"] = "levels";
      BroadcastTopic(Topic::Levels, levels);
      if (tick % 5 == 0) {
        bool wantStats = false;
        {
          std::lock_guard<std::mutex> statsLock(subscriptionsMutex_);
          for (const auto& entry : subscriptions_) wantStats = wantStats || entry.second.decoderStats;
        }
        if (wantStats) {
          json stats = engine_.GetDecoderStats();
          stats.erase("status");
          stats["event"] = "decoder_stats";
          BroadcastTopic(Topic::DecoderStats, stats);
        }
      }
    }
    lock.lock();
    ++tick;
    deadline += std::chrono::milliseconds(50);
  }
}
