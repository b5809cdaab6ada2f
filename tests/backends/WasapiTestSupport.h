#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/LogSinks.h"
#include "base/RealtimeLog.h"

#include "backends/wasapi/WasapiBackend.h"
#include "platform/sim/DefaultWorld.h"
#include "platform/sim/SimWorld.h"

namespace wasapitest {

using namespace platform::coreaudio;
using namespace platform::sim;
using std::chrono::milliseconds;

// Captures log lines while alive; Take() returns them as "LEVEL message", with what audio
// threads posted turned into lines first.
class LogCapture {
 public:
  std::vector<std::string> Take() {
    DrainRealtimeLog();
    std::vector<std::string> lines;
    for (const std::string& line : capture_.Lines()) {
      // The level is padded to five characters and followed by one blank.
      if (line.size() < 6) continue;
      std::string level = line.substr(0, 5);
      level.erase(level.find_last_not_of(' ') + 1);
      lines.push_back(level + " " + line.substr(6));
    }
    return lines;
  }

 private:
  ScopedLogCapture capture_;
};

inline std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Polls `done` for up to `timeout`.
inline bool WaitFor(const std::function<bool()>& done, milliseconds timeout = milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// What the callbacks saw.
struct CallbackLog {
  std::mutex mutex;
  std::atomic<int> renderCalls{0};
  std::vector<std::uint32_t> renderFrames;
  std::vector<std::size_t> renderBytes;
  std::vector<std::uint8_t> rendered;  // every byte handed to the device, in order
  std::atomic<int> captureCalls{0};
  std::vector<std::uint32_t> captureFrames;
  std::vector<std::uint8_t> captured;
  std::vector<std::string> errors;
  std::atomic<int> errorCalls{0};
  std::uint8_t nextByte = 1;  // the render pattern: a running byte counter
  std::size_t captureBytesPerFrame = 0;
};

// Installs recording callbacks: render writes a running byte counter.
inline void InstallCallbacks(IAudioBackend& backend, const std::shared_ptr<CallbackLog>& log) {
  backend.SetRenderCallback([log](std::uint8_t* buffer, std::uint32_t frames, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(log->mutex);
    for (std::size_t i = 0; i < bytes; ++i) buffer[i] = log->nextByte++;
    log->renderFrames.push_back(frames);
    log->renderBytes.push_back(bytes);
    log->rendered.insert(log->rendered.end(), buffer, buffer + bytes);
    ++log->renderCalls;
  });
  backend.SetCaptureCallback([log](const std::uint8_t* data, std::uint32_t frames) {
    std::lock_guard<std::mutex> lock(log->mutex);
    log->captureFrames.push_back(frames);
    log->captured.insert(log->captured.end(), data, data + frames * log->captureBytesPerFrame);
    ++log->captureCalls;
  });
  backend.SetErrorCallback([log](const std::string& reason) {
    std::lock_guard<std::mutex> lock(log->mutex);
    log->errors.push_back(reason);
    ++log->errorCalls;
  });
}

inline SimEndpointConfig RenderEndpoint(const std::string& id, const std::string& name) {
  SimEndpointConfig c;
  c.id = id;
  c.name = name;
  c.direction = Direction::Render;
  c.mixFormat = MakeExtensibleFormat(48000, 2, 32, 32, true);
  c.exclusiveFormats = {{{48000}, {2}, {{32, 24, false}, {32, 32, true}}}};
  c.lowLatency = SimEnginePeriods{480, 48, 144, 480};
  c.hardwareId = "\\\\?\\ROOT#TEST#" + id;
  return c;
}

inline SimEndpointConfig CaptureEndpoint(const std::string& id, const std::string& name) {
  SimEndpointConfig c = RenderEndpoint(id, name);
  c.direction = Direction::Capture;
  c.mixFormat = MakeExtensibleFormat(48000, 1, 32, 32, true);
  c.exclusiveFormats = {{{48000}, {1}, {{32, 24, false}, {32, 32, true}}}};
  c.signal = SimSignal::Sine(1000.0, 0.5);
  return c;
}

inline OpenAudioConfig Request(const std::string& render, std::uint32_t rate = 48000, std::uint16_t channels = 2) {
  OpenAudioConfig config;
  config.renderDeviceId = render;
  config.sampleRate = rate;
  config.renderChannels = channels;
  return config;
}

inline OpenAudioConfig RequestWithCapture(const std::string& render, const std::string& capture,
                                          std::uint16_t captureChannels = 1) {
  OpenAudioConfig config = Request(render);
  config.captureDeviceId = capture;
  config.captureChannels = captureChannels;
  return config;
}

// A manual-clock world with one render ("spk") and one capture ("mic") endpoint, and a
// backend built on it on demand.
class WasapiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    world->AddEndpoint(RenderEndpoint("spk", "Test Speakers"));
    world->AddEndpoint(CaptureEndpoint("mic", "Test Mic"));
  }

  void TearDown() override {
    if (backend) {
      LogCapture quiet;
      backend.reset();
    }
  }

  WasapiBackend& Make(ShareMode mode, bool lowLatency = false, milliseconds timeout = milliseconds(5000)) {
    LogCapture quiet;
    backend = std::make_unique<WasapiBackend>(mode, lowLatency, world->CoreAudio(), timeout);
    InstallCallbacks(*backend, calls);
    backend->Enable();
    return *backend;
  }

  // Runs Open with the log captured.
  OpenAudioResult OpenLogged(const OpenAudioConfig& config, std::vector<std::string>* lines) {
    LogCapture capture;
    OpenAudioResult result = backend->Open(config);
    *lines = capture.Take();
    return result;
  }

  std::shared_ptr<SimWorld> world = SimWorld::Create(SimWorld::ClockMode::Manual);
  std::unique_ptr<WasapiBackend> backend;
  std::shared_ptr<CallbackLog> calls = std::make_shared<CallbackLog>();
};

}  // namespace wasapitest
