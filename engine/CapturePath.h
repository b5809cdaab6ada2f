#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backends/DeviceFormat.h"
#include "engine/ByteRing.h"
#include "engine/CaptureListener.h"
#include "engine/LevelMeter.h"
#include "engine/Resampler.h"
#include "engine/SampleConversion.h"
#include "engine/StreamRequest.h"

struct StreamFlags;

// The capture direction of a stream: device blocks are converted to float, mapped to
// the requested channel count, muted, metered, resampled to the stream rate and,
// while a consumer exists, queued in a 500 ms ring for the server to send.
//
// Threads: Prepare on the engine thread while captureRunning is clear; Capture on the
// backend's capture thread (never waits, allocates nothing for blocks up to 200 ms);
// Read on the server's I/O thread that the listener wakes.
class CapturePath {
 public:
  explicit CapturePath(StreamFlags& flags);
  CapturePath(const CapturePath&) = delete;
  CapturePath& operator=(const CapturePath&) = delete;

  void Prepare(const StreamRequest& request, const DeviceFormat& captureFormat);

  void Capture(const std::uint8_t* data, std::uint32_t frames);

  // Interleaved f32 at the stream rate; 0 while capture is not open.
  std::size_t Read(std::uint8_t* buffer, std::size_t maxBytes);

  // The listener told of every block queued for Read (nullptr: none). Once this returns
  // the previous listener is not called any more, so its owner may go.
  void SetListener(CaptureListener* listener);

  void ClearRing() { ring_.Clear(); }
  std::size_t RingCapacity() const { return ring_.Capacity(); }
  // Captured audio waiting for the page, in ms (a snapshot).
  double QueuedMs() const {
    const std::size_t frameBytes = static_cast<std::size_t>(streamChannels_) * sizeof(float);
    if (frameBytes == 0 || streamRate_ == 0) return 0.0;
    return static_cast<double>(ring_.Available() / frameBytes) * 1000.0 / streamRate_;
  }
  LevelMeter& Meter() { return meter_; }

 private:
  void EnsureBuffers(std::uint32_t frames);

  StreamFlags& flags_;

  std::uint16_t streamChannels_ = 0;
  std::uint32_t streamRate_ = 0;
  DeviceFormat captureFormat_;
  SampleLayout deviceLayout_ = SampleLayout::Unsupported;

  Resampler resampler_;
  ByteRing ring_;
  std::atomic<CaptureListener*> listener_{nullptr};
  std::atomic<std::uint32_t> notifying_{0};  // capture threads inside a listener call
  LevelMeter meter_;

  std::vector<float> device_;     // device channels
  std::vector<float> stream_;     // capture stream channels, device rate
  std::vector<float> resampled_;  // capture stream channels, stream rate
};
