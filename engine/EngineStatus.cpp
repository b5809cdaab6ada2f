// The state object, playback and decoder statistics, and the level snapshot.

#include "engine/AudioEngineImpl.h"
#include "engine/EngineReplies.h"

namespace {

nlohmann::json DeviceState(const nlohmann::json& selection, const std::string& resolvedId) {
  if (resolvedId.empty()) return nullptr;
  nlohmann::json device = selection.is_object() ? selection : nlohmann::json::object();
  device["deviceId"] = resolvedId;
  return device;
}

}  // namespace

nlohmann::json AudioEngine::Impl::StateObject() const {
  return nlohmann::json{{"backend", backendId_},
                        {"sampleRate", sampleRate_},
                        {"jitterBufferMs", jitterBufferMs_},
                        {"adaptiveJitterBuffer", AdaptiveObject(adaptive_)},
                        {"playback", DeviceState(playbackSelection_, resolvedPlaybackId_)},
                        {"capture", DeviceState(captureSelection_, resolvedCaptureId_)}};
}

nlohmann::json AudioEngine::Impl::PlaybackStats() {
  const bool open = flags_.playbackOpen.load();
  nlohmann::json stats{{"status", "ok"}, {"open", open}};
  if (!open) return stats;
  stats["codec"] = CodecName(currentRequest_.codec);
  stats["jitterBufferMs"] = jitterBufferMs_;
  stats["jitterBufferMode"] = adaptive_.enabled ? "adaptive" : "fixed";
  stats["underruns"] = playback_.Underruns();
  if (currentRequest_.codec == Codec::Opus) {
    const OpusJitterBuffer::Delays delays = playback_.OpusDelays();
    stats["packetsReceived"] = playback_.PacketsReceived();
    stats["targetDelayMs"] = delays.targetMs;
    stats["currentDelayMs"] = delays.currentMs;
  }
  return stats;
}

nlohmann::json AudioEngine::Impl::DecoderStats() {
  const bool open = flags_.playbackOpen.load();
  nlohmann::json stats{{"open", open}};
  if (!open) return stats;
  stats["codec"] = CodecName(currentRequest_.codec);
  stats["jitterBufferMs"] = jitterBufferMs_;
  stats["jitterBufferMode"] = adaptive_.enabled ? "adaptive" : "fixed";
  stats["underruns"] = playback_.Underruns();
  if (currentRequest_.codec == Codec::Opus) OpusJitterBuffer::AddStatsJson(playback_.OpusStats(), stats);
  return stats;
}

nlohmann::json AudioEngine::Impl::GetLevels() {
  nlohmann::json rx = LevelsArray(playback_.Meter().Snapshot());
  nlohmann::json tx = LevelsArray(capture_.Meter().Snapshot());
  return nlohmann::json{{"rx", std::move(rx)}, {"tx", std::move(tx)}};
}
