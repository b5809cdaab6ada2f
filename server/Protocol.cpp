/*
 * Turns engine results, statistics and events into the JSON objects sent to pages. Small helpers
 * build the parts that several messages share, such as formats, devices, stream statistics and the
 * state object, so a key changed in one of them changes in every message that uses it. ReplyJson
 * is overloaded by value type, which lets the Result template in the header pick the right reply.
 * The functions keep no state and take no locks.
 */
#include "server/Protocol.h"

#include <cmath>

#include "server/JsonReply.h"

using nlohmann::json;

namespace {

json Ok() { return json{{"status", "ok"}}; }

// {"sampleRate", "channels", "sampleFormat"} plus "validBits" when it differs from the container.
json FormatJson(const DeviceFormat& format) {
  json object{
      {"sampleRate", format.sampleRate}, {"channels", format.channels}, {"sampleFormat", SampleFormatName(format)}};
  // Zero counts as nothing to report. For example, 24 valid bits in a 32-bit container add
  // "validBits": 24, while 16 in 16 add nothing.
  if (format.validBitsPerSample != 0 && format.validBitsPerSample != format.bitsPerSample) {
    object["validBits"] = format.validBitsPerSample;
  }
  return object;
}

// {"minMs", "maxMs"} when enabled, else null.
json AdaptiveJson(const AdaptiveJitterBufferConfig& adaptive) {
  // Becomes a JSON null, so the key that holds it stays in the message when adaptation is off.
  if (!adaptive.enabled) return nullptr;
  return json{{"minMs", adaptive.minMs}, {"maxMs", adaptive.maxMs}};
}

// The selection as it was stored: its other members too, which the engine keeps as text.
json ChoiceJson(const std::optional<DeviceChoice>& choice) {
  if (!choice) return nullptr;
  // Exceptions are off, so malformed text yields a discarded value instead of throwing. The check
  // below turns that, and valid JSON of another type, into an empty object.
  json object = choice->otherMembers.empty() ? json::object() : json::parse(choice->otherMembers, nullptr, false);
  if (!object.is_object()) object = json::object();
  // Written after the stored members, so the typed fields win over members of the same name.
  object["deviceId"] = choice->deviceId;
  if (choice->channels) object["channels"] = *choice->channels;
  if (choice->codec) object["codec"] = *choice->codec;
  return object;
}

json LevelsArray(const std::vector<ChannelLevel>& levels) {
  json array = json::array();
  for (const ChannelLevel& channel : levels) {
    array.push_back(json{{"level", RoundToTenth(channel.level)}, {"peak", RoundToTenth(channel.peak)}});
  }
  return array;
}

// The stream fields both statistics replies share.
void AddStreamStats(json& out, const StreamStats& stream) {
  out["open"] = stream.open;
  // A closed stream reports only "open": false; readers must not expect the other keys.
  if (!stream.open) return;
  out["codec"] = CodecName(stream.codec);
  out["jitterBufferMs"] = stream.jitterBufferMs;
  out["jitterBufferMode"] = stream.adaptive ? "adaptive" : "fixed";
  out["underruns"] = stream.underruns;
  // Latency the page can see, to a tenth of a millisecond.
  out["queueMs"] = RoundToTenth(stream.queueMs);
  out["deviceLatencyMs"] = RoundToTenth(stream.deviceLatencyMs);
  out["queueTrimmedMs"] = RoundToTenth(stream.queueTrimmedMs);
  out["queueStretchedMs"] = RoundToTenth(stream.queueStretchedMs);
  // The capture figures are left out when absent, not sent as null.
  if (stream.captureQueueMs) out["captureQueueMs"] = RoundToTenth(*stream.captureQueueMs);
  if (stream.captureDeviceLatencyMs) out["captureDeviceLatencyMs"] = RoundToTenth(*stream.captureDeviceLatencyMs);
}

// Delays and counters as integers, rates and the average delay as floats.
void AddOpusStats(json& out, const OpusJitterBuffer::Stats& s) {
  // Each number keeps the C++ type of its field on the wire: a double of 3 prints as 3.0, an
  // integer as 3. Changing a field's type therefore changes the message.
  out["targetDelayMs"] = s.targetDelayMs;
  out["currentDelayMs"] = s.currentDelayMs;
  out["bufferMs"] = s.bufferMs;
  out["averageDelayMs"] = s.averageDelayMs;
  out["packetsReceived"] = s.packetsReceived;
  out["packetsLost"] = s.packetsLost;
  out["packetLossRate"] = s.packetLossRate;
  out["expandRate"] = s.expandRate;
  out["speechExpandRate"] = s.speechExpandRate;
  out["preemptiveRate"] = s.preemptiveRate;
  out["accelerateRate"] = s.accelerateRate;
  out["fecRate"] = s.fecRate;
  out["meanWaitingMs"] = s.meanWaitingMs;
  out["maxWaitingMs"] = s.maxWaitingMs;
  out["totalSamplesReceived"] = s.totalSamplesReceived;
  out["concealedSamples"] = s.concealedSamples;
  out["concealmentEvents"] = s.concealmentEvents;
  out["silentConcealedSamples"] = s.silentConcealedSamples;
  out["packetsDiscarded"] = s.packetsDiscarded;
  out["fecPacketsReceived"] = s.fecPacketsReceived;
  out["interruptionCount"] = s.interruptionCount;
  out["totalInterruptionMs"] = s.totalInterruptionMs;
}

template <typename T>
json OrNull(const std::optional<T>& value) {
  // Both branches are spelled as json because the conditional operator needs one common type.
  return value ? json(*value) : json(nullptr);
}

}  // namespace

json ComPortToJson(const ComPortInfo& port) {
  json out = json::object();
  out["com"] = port.com;
  out["vid"] = OrNull(port.vid);
  out["pid"] = OrNull(port.pid);
  out["interface"] = OrNull(port.interfaceNumber);
  out["serialNumber"] = OrNull(port.serialNumber);
  out["manufacturer"] = OrNull(port.manufacturer);
  out["product"] = OrNull(port.product);
  out["hardwareId"] = port.hardwareId;
  out["friendlyName"] = port.friendlyName;
  return out;
}

// For example, 0.25 becomes 2.5, rounds to 3 and gives 0.3; -0.25 gives -0.3. Infinities and NaN
// pass through unchanged, and the JSON library writes them as null.
double RoundToTenth(double value) { return std::round(value * 10.0) / 10.0; }

// Unlike MakeError, this has no request at hand, so the result carries no "cmd" or "id".
json ErrorJson(const EngineError& error) {
  return json{{"status", "error"}, {"code", ErrorCodeName(error.code)}, {"message", error.message}};
}

json ReplyJson(const BackendList& list) {
  json backends = json::array();
  for (const BackendDescriptor& descriptor : list.backends) {
    backends.push_back(json{{"id", descriptor.id}, {"name", descriptor.displayName}});
  }
  return json{{"status", "ok"}, {"backends", std::move(backends)}, {"current", list.current}};
}

json ReplyJson(const BackendSelected& selected) { return json{{"status", "ok"}, {"backend", selected.backend}}; }

// Shared by the device list reply and the "devices_changed" event, so both describe a device in
// the same way. An empty list gives an empty array, not null.
json DevicesJson(const std::vector<AudioDeviceInfo>& devices) {
  json list = json::array();
  for (const AudioDeviceInfo& device : devices) {
    list.push_back(json{{"deviceId", device.deviceId},
                        {"name", device.name},
                        {"isDefault", device.isDefault},
                        {"direction", device.direction}});
  }
  return list;
}

json ReplyJson(const std::vector<AudioDeviceInfo>& devices) {
  return json{{"status", "ok"}, {"devices", DevicesJson(devices)}};
}

json ReplyJson(const StreamOpened& opened) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object; this
  // is how the nested "playback" object is formed. An element of another shape would turn the
  // whole list into an array.
  json reply{{"status", "ok"},
             {"sampleRate", opened.sampleRate},
             {"jitterBufferMs", opened.jitterBufferMs},
             {"adaptiveJitterBuffer", AdaptiveJson(opened.adaptive)},
             {"playback",
              {{"channels", opened.playbackChannels},
               {"codec", CodecName(opened.codec)},
               {"device", FormatJson(opened.renderFormat)},
               {"bufferFrameCount", opened.bufferFrameCount},
               {"devicePeriodMs", opened.devicePeriodMs}}}};
  // The "capture" key is present only when the stream was opened with capture.
  if (opened.capture) {
    reply["capture"] = json{{"channels", opened.capture->channels}, {"device", FormatJson(opened.capture->format)}};
  }
  return reply;
}

// For commands with nothing to return; the overload lets a Result of Done go through the same
// template as the others.
json ReplyJson(const Done&) { return Ok(); }

json ReplyJson(const JitterBufferSetting& setting) {
  return json{{"status", "ok"},
              {"jitterBufferMs", setting.jitterBufferMs},
              {"adaptiveJitterBuffer", AdaptiveJson(setting.adaptive)}};
}

json ReplyJson(const MuteState& mute) {
  return json{{"status", "ok"}, {"playbackMuted", mute.playbackMuted}, {"captureMuted", mute.captureMuted}};
}

json ReplyJson(const PlaybackStats& stats) {
  json reply{{"status", "ok"}};
  AddStreamStats(reply, stats.stream);
  // Only these three decoder figures go into this reply, and only when Opus statistics exist; the
  // full set goes out through DecoderStatsJson.
  if (stats.opus) {
    reply["packetsReceived"] = stats.opus->packetsReceived;
    reply["targetDelayMs"] = stats.opus->delays.targetMs;
    reply["currentDelayMs"] = stats.opus->delays.currentMs;
  }
  return reply;
}

// "followsDefault" sits beside the state object, not inside it, so "state_changed" events and the
// text from StateJsonText do not include it.
json ReplyJson(const EngineState& state) {
  return json{{"status", "ok"},
              {"state", StateJson(state)},
              {"followsDefault",
               {{"capture", state.followsDefault.capture}, {"playback", state.followsDefault.playback}}}};
}

// "playback" and "capture" are null when no device is chosen, and "adaptiveJitterBuffer" is null
// when adaptation is off; all six keys are present either way.
json StateJson(const EngineState& state) {
  return json{{"backend", state.backend},
              {"sampleRate", state.sampleRate},
              {"jitterBufferMs", state.jitterBufferMs},
              {"adaptiveJitterBuffer", AdaptiveJson(state.adaptive)},
              {"playback", ChoiceJson(state.playback)},
              {"capture", ChoiceJson(state.capture)}};
}

std::string StateJsonText(const EngineState& state) { return SerializeJson(StateJson(state)); }

json DecoderStatsJson(const DecoderStats& stats) {
  json out = json::object();
  // Both helpers write into the same flat object, so their key names must stay distinct or the
  // Opus values would overwrite the stream's. The "event" key is added by LevelsMonitor.
  AddStreamStats(out, stats.stream);
  if (stats.opus) AddOpusStats(out, *stats.opus);
  return out;
}

json LevelsJson(const LevelsSnapshot& levels) {
  // "rx" is the playback side and "tx" the capture side; array positions follow the engine's
  // channel order.
  return json{{"rx", LevelsArray(levels.playback)}, {"tx", LevelsArray(levels.capture)}};
}

json EventJson(const EngineEvent& event) {
  // One overload per event type. std::visit needs a match for every alternative of the variant, so
  // a new event type without one fails to compile instead of going out unnamed.
  struct Visitor {
    json operator()(const AudioClosedEvent& e) const {
      json out{{"event", "audio_closed"}, {"reason", e.reason}};
      // The code is added only when the event carries one; "reason" is there either way.
      if (e.code) out["code"] = ErrorCodeName(*e.code);
      return out;
    }
    json operator()(const StateChangedEvent& e) const {
      return json{{"event", "state_changed"}, {"state", StateJson(e.state)}};
    }
    json operator()(const BufferingEvent& e) const { return json{{"event", "buffering"}, {"reason", e.reason}}; }
    json operator()(const PlayingEvent&) const { return json{{"event", "playing"}}; }
    json operator()(const UnderrunEvent& e) const {
      return json{{"event", "underrun"}, {"count", e.count}, {"atMs", e.atMs}};
    }
    json operator()(const DevicesChangedEvent& e) const {
      // Carries the complete device list, so a page can replace its copy without asking again.
      return json{{"event", "devices_changed"}, {"backend", e.backend}, {"devices", DevicesJson(e.devices)}};
    }
    json operator()(const AudioServiceEvent& e) const {
      return json{{"event", "audio_service"}, {"backend", e.backend}, {"available", e.available}};
    }
  };
  return std::visit(Visitor{}, event);
}
