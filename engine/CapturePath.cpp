#include "engine/CapturePath.h"
#include "engine/StreamFormat.h"

#include <algorithm>
#include <thread>

#include "engine/StreamFlags.h"

CapturePath::CapturePath(StreamFlags& flags) : flags_(flags) {}

void CapturePath::Prepare(const StreamRequest& request, const DeviceFormat& captureFormat) {
  streamChannels_ = request.captureChannels;
  streamRate_ = request.sampleRate;
  captureFormat_ = captureFormat;
  deviceLayout_ = LayoutOf(captureFormat);

  resampler_.Configure(streamChannels_, captureFormat_.sampleRate, streamRate_);

  device_.clear();
  stream_.clear();
  resampled_.clear();
  EnsureBuffers(captureFormat_.sampleRate / 5);  // 200 ms blocks need no allocation later

  ring_.Resize(static_cast<std::size_t>(streamChannels_) * streamRate_ * kStreamBytesPerSample * kStreamRingMs / 1000);
  meter_.Reset(streamChannels_);
}

void CapturePath::EnsureBuffers(std::uint32_t frames) {
  if (device_.size() >= static_cast<std::size_t>(frames) * captureFormat_.channels) return;
  device_.resize(static_cast<std::size_t>(frames) * captureFormat_.channels);
  stream_.resize(static_cast<std::size_t>(frames) * streamChannels_);
  const std::size_t deviceRate = std::max<std::uint32_t>(1, captureFormat_.sampleRate);
  resampled_.resize((static_cast<std::size_t>(frames) * streamRate_ / deviceRate + kResamplerSlackFrames) *
                    streamChannels_);
}

void CapturePath::Capture(const std::uint8_t* data, std::uint32_t frames) {
  if (!flags_.captureRunning.load(std::memory_order_acquire)) return;
  EnsureBuffers(frames);

  FromDevice(deviceLayout_, data, device_.data(), static_cast<std::size_t>(frames) * captureFormat_.channels);
  MapChannels(device_.data(), captureFormat_.channels, stream_.data(), streamChannels_, frames);
  if (flags_.captureMuted.load(std::memory_order_relaxed)) {
    std::fill_n(stream_.begin(), static_cast<std::size_t>(frames) * streamChannels_, 0.0f);
  }
  // Metered after muting and before resampling.
  meter_.Add(stream_.data(), frames, streamChannels_);

  // Without a consumer nothing is queued: stale audio must not wait for a later connection.
  if (!flags_.captureForwarding.load(std::memory_order_relaxed) || frames == 0 || streamChannels_ == 0) return;
  const std::size_t outCapacity = resampled_.size() / streamChannels_;
  std::size_t done = 0;
  bool stored = false;
  for (;;) {
    std::size_t consumed = frames - done;
    std::size_t written = outCapacity;
    resampler_.Process(stream_.data() + done * streamChannels_, consumed, resampled_.data(), written);
    if (written > 0) {
      // A block that does not fit whole is dropped at once; the capture thread never waits.
      stored = ring_.Write(resampled_.data(), written * streamChannels_ * kStreamBytesPerSample, 0) > 0 || stored;
    }
    done += consumed;
    if ((consumed == 0 && written == 0) || done >= frames) break;
  }
  // One wake-up per captured block for the reader, from this thread straight to it.
  if (stored) {
    notifying_.fetch_add(1);
    if (CaptureListener* listener = listener_.load()) listener->CaptureQueued();
    notifying_.fetch_sub(1);
  }
}

std::size_t CapturePath::Read(std::uint8_t* buffer, std::size_t maxBytes) {
  if (!flags_.captureOpen.load()) return 0;
  return ring_.Read(buffer, maxBytes);
}

void CapturePath::SetListener(CaptureListener* listener) {
  listener_.store(listener);
  // A capture thread that took the old listener before the store is still inside its
  // call (microseconds: it never waits); one that comes later sees the new one.
  while (notifying_.load() != 0) std::this_thread::yield();
}
