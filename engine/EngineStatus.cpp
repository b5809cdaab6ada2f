// The state, playback and decoder statistics, and the level snapshot.

#include "engine/AudioEngineImpl.h"

namespace {

// An empty resolved id means no device, so the state omits that direction even when a selection is
// stored. Otherwise the selection's channels, codec and other members are kept and only the id is
// replaced, so a selected device that is not listed shows up as the one resolved in its place.
std::optional<DeviceChoice> DeviceState(const std::optional<DeviceChoice>& selection, const std::string& resolvedId) {
  if (resolvedId.empty()) return std::nullopt;
  DeviceChoice device = selection.value_or(DeviceChoice{});
  device.deviceId = resolvedId;
  return device;
}

std::vector<ChannelLevel> Levels(const std::vector<std::pair<float, float>>& snapshot) {
  std::vector<ChannelLevel> levels;
  levels.reserve(snapshot.size());
  for (const auto& [level, peak] : snapshot) levels.push_back(ChannelLevel{level, peak});
  return levels;
}

}  // namespace

// followsDefault is read from the selections, not from the resolved ids: a direction without a
// selection still reports its resolved device.
EngineState AudioEngine::Impl::StateObject() const {
  return EngineState{backendId_,
                     sampleRate_,
                     jitterBufferMs_,
                     adaptive_,
                     DeviceState(playbackSelection_, resolvedPlaybackId_),
                     DeviceState(captureSelection_, resolvedCaptureId_),
                     EngineState::FollowsDefault{!playbackSelection_, !captureSelection_}};
}

StreamStats AudioEngine::Impl::GetStreamStats() {
  StreamStats stats;
  stats.open = flags_.playbackOpen.load();
  // While playback is closed the rest stays at its defaults, so callers must check open before
  // trusting codec.
  if (!stats.open) return stats;
  stats.codec = currentRequest_.codec;
  stats.jitterBufferMs = jitterBufferMs_;
  stats.adaptive = adaptive_.enabled;
  stats.underruns = playback_.Underruns();
  stats.lateDecodeUnderruns = playback_.LateDecodeUnderruns();
  const double rate = playback_.StreamRate();
  // Frames to ms at the stream rate: 480 frames at 48000 Hz give 10 ms. A zero rate gives 0
  // instead of a division by zero.
  const auto ms = [rate](std::uint64_t frames) { return rate > 0 ? static_cast<double>(frames) * 1000.0 / rate : 0.0; };
  // An Opus stream's queue is its current delay, which its callers read once with the rest.
  if (stats.codec == Codec::F32) stats.queueMs = ms(playback_.QueuedFrames());
  stats.queueTrimmedMs = ms(playback_.SplicedOutFrames());
  stats.queueStretchedMs = ms(playback_.SplicedInFrames());
  const DeviceLatency device = backend_ ? backend_->Latency() : DeviceLatency{};
  // deviceBufferMs_ stands in, for either direction, when there is no backend or it reports no
  // latency.
  stats.deviceLatencyMs = device.renderMs.value_or(deviceBufferMs_);
  if (flags_.captureOpen.load()) {
    stats.captureQueueMs = capture_.QueuedMs();
    stats.captureDeviceLatencyMs = device.captureMs.value_or(deviceBufferMs_);
  }
  return stats;
}

PlaybackStats AudioEngine::Impl::GetPlaybackStats() {
  PlaybackStats stats{GetStreamStats(), std::nullopt};
  if (stats.stream.open && stats.stream.codec == Codec::Opus) {
    stats.opus = PlaybackStats::Opus{playback_.PacketsReceived(), playback_.OpusDelays()};
    // GetStreamStats left queueMs at 0 for Opus; filling it from the delays just read keeps both
    // figures in one reply equal.
    stats.stream.queueMs = stats.opus->delays.currentMs;
  }
  return stats;
}

DecoderStats AudioEngine::Impl::GetDecoderStats() {
  DecoderStats stats{GetStreamStats(), std::nullopt};
  if (stats.stream.open && stats.stream.codec == Codec::Opus) {
    stats.opus = playback_.OpusStats();
    // Same rule as in GetPlaybackStats, taken from this reply's own decoder snapshot.
    stats.stream.queueMs = stats.opus->currentDelayMs;
  }
  return stats;
}

// Playback is snapshotted before capture, since braced initializers run left to right.
LevelsSnapshot AudioEngine::Impl::GetLevels() {
  return LevelsSnapshot{Levels(playback_.Meter().Snapshot()), Levels(capture_.Meter().Snapshot())};
}
