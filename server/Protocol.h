#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/EngineEvents.h"
#include "engine/EngineReplies.h"
#include "engine/EngineResult.h"
#include "serial/ComPortInfo.h"

// The engine's replies, events and statistics as the pages see them on /control.ws. Keys
// go out sorted (SerializeJson), so only names, types and rounding matter here.

// {"status": "error", "code", "message"}.
nlohmann::json ErrorJson(const EngineError& error);

// Replies: {"status": "ok", ...}.
nlohmann::json ReplyJson(const BackendList& list);
nlohmann::json ReplyJson(const BackendSelected& selected);
nlohmann::json ReplyJson(const std::vector<AudioDeviceInfo>& devices);
// The device objects of a device list: deviceId, name, isDefault, direction.
nlohmann::json DevicesJson(const std::vector<AudioDeviceInfo>& devices);
nlohmann::json ReplyJson(const StreamOpened& opened);
nlohmann::json ReplyJson(const Done&);
nlohmann::json ReplyJson(const JitterBufferSetting& setting);
nlohmann::json ReplyJson(const MuteState& mute);
nlohmann::json ReplyJson(const PlaybackStats& stats);
// {"status": "ok", "state": the state object, "followsDefault": {"capture", "playback"}}
// (get_state, select_devices).
nlohmann::json ReplyJson(const EngineState& state);

// A result: its value's reply, or the error.
template <class T>
nlohmann::json ReplyJson(const Result<T>& result) {
  return result.ok() ? ReplyJson(result.value()) : ErrorJson(result.error());
}

// The state object: backend, sampleRate, jitterBufferMs, adaptiveJitterBuffer, playback, capture.
nlohmann::json StateJson(const EngineState& state);
// The same as compact text, as the startup log line prints it.
std::string StateJsonText(const EngineState& state);

// {"open", ...}: the body of a "decoder_stats" event.
nlohmann::json DecoderStatsJson(const DecoderStats& stats);
// {"rx": [{"level", "peak"}...], "tx": [...]}, in dBFS rounded to one decimal place.
nlohmann::json LevelsJson(const LevelsSnapshot& levels);
// An event with its "event" name.
nlohmann::json EventJson(const EngineEvent& event);

// A serial port: all nine keys always present, absent optionals as null, "interface" as
// an integer.
nlohmann::json ComPortToJson(const ComPortInfo& port);

// Round half away from zero to one decimal place.
double RoundToTenth(double value);
