/*
 * Keeps the recent output of a render endpoint in a byte ring, logs exclusive-mode format queries
 * and passes played audio on to loopback taps. ResetPlayed sizes the ring for a format,
 * RecordPlayed overwrites the oldest bytes once it is full, and ReadPlayed copies the content out
 * oldest first. History, queries and taps have a mutex each, and no method here holds two of these
 * at once.
 */
#include "platform/sim/SimEndpointState.h"

#include <algorithm>

namespace platform::sim {

void SimEndpointState::ResetPlayed(const WaveFormat& format, std::size_t capacityFrames) {
  std::lock_guard<std::mutex> lock(playedMutex_);
  playedFormat_ = format;
  // The size is a whole number of frames: 480 frames with a blockAlign of 8 take 3840 bytes. A
  // capacity of 0 turns the history off.
  played_.assign(capacityFrames * format.blockAlign, 0);
  playedHead_ = 0;
  playedCount_ = 0;
  playedFrames_ = 0;
}

void SimEndpointState::RecordPlayed(const std::uint8_t* data, std::uint32_t frames) {
  std::lock_guard<std::mutex> lock(playedMutex_);
  // Counted before the early return, so the total includes frames the ring does not keep.
  playedFrames_ += frames;
  if (played_.empty()) return;
  const std::size_t capacity = played_.size();
  std::size_t bytes = static_cast<std::size_t>(frames) * playedFormat_.blockAlign;
  if (bytes > capacity) {  // only the newest part fits
    data += bytes - capacity;
    bytes = capacity;
  }
  // Each pass copies up to the physical end of the ring. With capacity 8, head 0 and 6 bytes held,
  // 4 new bytes go in as 2 at offset 6 and 2 at offset 0; the count reaches 10, so the head moves
  // to 2 and the count returns to 8.
  for (std::size_t i = 0; i < bytes;) {
    const std::size_t tail = (playedHead_ + playedCount_) % capacity;
    const std::size_t chunk = std::min(bytes - i, capacity - tail);
    std::copy(data + i, data + i + chunk, played_.begin() + static_cast<std::ptrdiff_t>(tail));
    i += chunk;
    playedCount_ += chunk;
    if (playedCount_ > capacity) {
      playedHead_ = (playedHead_ + playedCount_ - capacity) % capacity;
      playedCount_ = capacity;
    }
  }
}

SimPlayedAudio SimEndpointState::ReadPlayed() const {
  std::lock_guard<std::mutex> lock(playedMutex_);
  SimPlayedAudio out;
  out.format = playedFormat_;
  out.totalFrames = playedFrames_;
  out.bytes.resize(playedCount_);
  // An empty ring has a count of 0, so the modulo by its size is not reached.
  for (std::size_t i = 0; i < playedCount_; ++i) out.bytes[i] = played_[(playedHead_ + i) % played_.size()];
  return out;
}

// Leaves the format, the ring size and the frame total alone; only ResetPlayed restarts the total.
void SimEndpointState::ClearPlayed() {
  std::lock_guard<std::mutex> lock(playedMutex_);
  playedHead_ = 0;
  playedCount_ = 0;
}

void SimEndpointState::RecordExclusiveQuery(const WaveFormat& format) {
  std::lock_guard<std::mutex> lock(queryMutex_);
  queries_.push_back(format);
}

std::vector<WaveFormat> SimEndpointState::ExclusiveQueries() const {
  std::lock_guard<std::mutex> lock(queryMutex_);
  return queries_;
}

void SimEndpointState::AddTap(SimLoopbackTap* tap) {
  std::lock_guard<std::mutex> lock(tapMutex_);
  taps_.push_back(tap);
  // Mirrors the list size so that HasTaps can answer without the lock; it must be updated with
  // every change to the list.
  tapCount_.store(static_cast<int>(taps_.size()), std::memory_order_release);
}

// Waits for a feed in progress, because FeedTaps holds the same lock while it pushes. Once this
// returns, the endpoint no longer calls the tap.
void SimEndpointState::RemoveTap(SimLoopbackTap* tap) {
  std::lock_guard<std::mutex> lock(tapMutex_);
  taps_.erase(std::remove(taps_.begin(), taps_.end(), tap), taps_.end());
  tapCount_.store(static_cast<int>(taps_.size()), std::memory_order_release);
}

void SimEndpointState::FeedTaps(const float* data, std::uint32_t frames, std::uint16_t channels, std::uint32_t rate) {
  std::lock_guard<std::mutex> lock(tapMutex_);
  for (SimLoopbackTap* tap : taps_) tap->Push(data, frames, channels, rate);
}

void SimEndpointState::StopFeedingTaps() {
  std::lock_guard<std::mutex> lock(tapMutex_);
  for (SimLoopbackTap* tap : taps_) tap->SourceStopped();
}

}  // namespace platform::sim
