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
#include "support/OpenRequest.h"
#include "support/SimEndpoints.h"
#include "support/WaitFor.h"

namespace wasapitest {

using namespace platform::coreaudio;
using namespace platform::sim;
using std::chrono::milliseconds;
using testsupport::CaptureEndpoint;
using testsupport::OpenRequest;
using testsupport::RenderEndpoint;
using testsupport::WaitFor;

// Captures log lines while alive; Take() returns them as "LEVEL message", with what audio
// threads posted turned into lines first.
class LogCapture {
 public:
  std::vector<std::string> Take() {
    DrainRealtimeLog();
    return Written();
  }

  // What was written so far, without the records audio threads posted and nobody drained.
  std::vector<std::string> Written() {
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
