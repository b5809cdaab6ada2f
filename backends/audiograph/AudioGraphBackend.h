#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/ThreadedBackend.h"
#include "platform/audiograph/AudioGraphSystem.h"
#include "platform/coreaudio/CoreAudioSystem.h"

// IAudioBackend on the runtime's audio graph ("audiograph"): 32-bit float at exactly
// the requested rate and channel counts, playback through a frame input node into the
// device output node, capture from a device input node into a frame output node, both
// driven by the graph's quantum callbacks at the lowest-latency quantum.
//
// Threads: the backend thread (multi-threaded apartment) runs every command and owns
// the graph objects, which live in Impl; the graph's own thread runs the two quantum
// handlers, which read only the stream flags, the channel counts and the nodes they
// were registered with, and take the callback mutex only to copy a callback. Device
// loss is not reported: the error callback is stored but never called.
class AudioGraphBackend : public ThreadedBackend {
 public:
  AudioGraphBackend(
      std::shared_ptr<platform::audiograph::AudioGraphSystem> graphs = platform::audiograph::DefaultAudioGraphSystem(),
      std::shared_ptr<platform::coreaudio::CoreAudioSystem> coreAudio = platform::coreaudio::DefaultCoreAudioSystem(),
      std::chrono::milliseconds commandTimeout = WorkerThread::kDefaultTimeout);
  ~AudioGraphBackend() override;

  AudioGraphBackend(const AudioGraphBackend&) = delete;
  AudioGraphBackend& operator=(const AudioGraphBackend&) = delete;

  // The graph's latency as the runtime reported it at open (it offers none for the
  // capture side, which the engine then reports as the quantum granted).
  DeviceLatency Latency() override;

 private:
  class Impl;

  bool StartOnThread() override;
  void StopOnThread() override;
  std::vector<AudioDeviceInfo> RenderDevicesOnThread() override;
  std::vector<AudioDeviceInfo> CaptureDevicesOnThread() override;
  bool StreamOpen() const override { return open_; }
  OpenAudioResult OpenStream(const OpenAudioConfig& config) override;
  void CloseStream(const std::string& reason) override;

  // Stream state, read by the quantum handlers.
  std::atomic<bool> open_{false};
  std::atomic<std::uint16_t> renderChannels_{0};
  std::atomic<bool> captureOpen_{false};
  std::atomic<std::uint16_t> captureChannels_{0};
  std::atomic<double> renderLatencyMs_{-1.0};  // negative: the graph did not say

  std::unique_ptr<Impl> impl_;  // created with the backend, destroyed when the thread ends
};
