#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/audiograph/AudioGraphBackend.h"
#include "base/LogSinks.h"
#include "base/RealtimeLog.h"
#include "platform/sim/DefaultWorld.h"
#include "platform/sim/SimWorld.h"
#include "platform/sim/audiograph/SimAudioGraphSystem.h"
#include "support/OpenRequest.h"
#include "support/SimEndpoints.h"

namespace audiograph_test {

using platform::sim::kHeadphonesId;
using platform::sim::kMicrophoneId;
using platform::sim::kSpeakersId;
using platform::sim::kSpeakersLoopbackId;
using platform::sim::SimWorld;
using testsupport::OpenRequest;

// The interface path the runtime's enumeration reports for an endpoint.
inline std::string RenderPath(const std::string& id) {
  return "\\\\?\\SWD#MMDEVAPI#" + id + "#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
}
inline std::string CapturePath(const std::string& id) {
  return "\\\\?\\SWD#MMDEVAPI#" + id + "#{2eef81be-33fa-4800-9670-1cd474972c3f}";
}

// What the engine's callbacks saw, recorded from the graph's thread.
struct Recorder {
  std::mutex mutex;
  std::vector<std::uint32_t> renderFrames;
  std::vector<std::size_t> renderBytes;
  std::vector<std::uint32_t> captureFrames;
  std::vector<std::vector<float>> captureBlocks;
  float renderValue = 0.25f;

  RenderCallback Render() {
    return [this](std::uint8_t* buffer, std::uint32_t frames, std::size_t bytes) {
      const std::size_t samples = bytes / sizeof(float);
      for (std::size_t i = 0; i < samples; ++i) std::memcpy(buffer + i * sizeof(float), &renderValue, sizeof(float));
      std::lock_guard<std::mutex> lock(mutex);
      renderFrames.push_back(frames);
      renderBytes.push_back(bytes);
    };
  }
  CaptureCallback Capture(std::uint16_t channels) {
    return [this, channels](const std::uint8_t* data, std::uint32_t frames) {
      std::vector<float> block(static_cast<std::size_t>(frames) * channels);
      std::memcpy(block.data(), data, block.size() * sizeof(float));
      std::lock_guard<std::mutex> lock(mutex);
      captureFrames.push_back(frames);
      captureBlocks.push_back(std::move(block));
    };
  }
  std::size_t RenderCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    return renderFrames.size();
  }
};

// A backend on a private default world with a manual clock, so quanta run only when a
// test advances time.
struct Rig {
  std::shared_ptr<SimWorld> world = platform::sim::CreateDefaultWorld(SimWorld::ClockMode::Manual);
  std::shared_ptr<platform::sim::SimAudioGraphSystem> graphs =
      std::make_shared<platform::sim::SimAudioGraphSystem>(world);
  std::unique_ptr<AudioGraphBackend> backend;
  Recorder recorder;

  explicit Rig(bool enable = true) {
    backend = std::make_unique<AudioGraphBackend>(graphs, world->CoreAudio(), std::chrono::milliseconds(3000));
    if (enable) {
      ScopedLogCapture quiet;
      backend->Enable();
    }
  }
  ~Rig() {
    ScopedLogCapture quiet;
    backend.reset();
  }

  bool RunningStreamOn(const std::string& id) { return testsupport::RunningStreamOn(*world, id); }
};

// The log lines ("LEVEL message", the level padded to five) written while `fn` runs,
// what the graph's audio threads posted included.
template <class Fn>
std::vector<std::string> LogLines(Fn&& fn) {
  ScopedLogCapture capture;
  fn();
  DrainRealtimeLog();
  return capture.Lines();
}

}  // namespace audiograph_test
