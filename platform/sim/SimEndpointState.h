#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sim/SimEndpointConfig.h"
#include "platform/sim/SimLoopbackTap.h"
#include "platform/sim/SimObservations.h"

namespace platform::sim {

class SimStream;

// One virtual endpoint inside the world. Endpoint and client objects handed to a
// backend are views on this record, so every interface names the same endpoint.
// `config`, `state`, `present` and `streams` are guarded by the world's mutex; the
// played history and the loopback taps have their own locks.
class SimEndpointState {
 public:
  explicit SimEndpointState(SimEndpointConfig config) : config(std::move(config)) {}

  SimEndpointConfig config;
  std::uint32_t state = coreaudio::kDeviceStateActive;
  bool present = true;                            // false once removed from the world
  std::vector<std::weak_ptr<SimStream>> streams;  // initialised clients

  // What the latest render stream played (render endpoints).
  void ResetPlayed(const WaveFormat& format, std::size_t capacityFrames);
  void RecordPlayed(const std::uint8_t* data, std::uint32_t frames);
  SimPlayedAudio ReadPlayed() const;
  void ClearPlayed();

  // Exclusive-mode format questions asked on this endpoint (for tests).
  void RecordExclusiveQuery(const WaveFormat& format);
  std::vector<WaveFormat> ExclusiveQueries() const;

  // Loopback listeners of a render endpoint.
  void AddTap(SimLoopbackTap* tap);
  void RemoveTap(SimLoopbackTap* tap);
  bool HasTaps() const { return tapCount_.load(std::memory_order_acquire) > 0; }
  void FeedTaps(const float* data, std::uint32_t frames, std::uint16_t channels, std::uint32_t rate);
  void StopFeedingTaps();  // the render stream stopped

 private:
  mutable std::mutex playedMutex_;
  WaveFormat playedFormat_;
  std::vector<std::uint8_t> played_;  // ring of whole frames
  std::size_t playedHead_ = 0;        // bytes
  std::size_t playedCount_ = 0;       // bytes
  std::uint64_t playedFrames_ = 0;

  mutable std::mutex queryMutex_;
  std::vector<WaveFormat> queries_;

  std::mutex tapMutex_;
  std::vector<SimLoopbackTap*> taps_;
  std::atomic<int> tapCount_{0};
};

}  // namespace platform::sim
