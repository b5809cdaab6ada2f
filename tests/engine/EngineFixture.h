#pragma once

// Shared setup of the engine tests: an AudioEngine over scripted backends, an
// event recorder as its sink, and a private state.json.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/BackendFactory.h"
#include "engine/AudioEngine.h"
#include "state/StateManager.h"
#include "support/ScriptedBackend.h"
#include "support/WireEngine.h"

namespace enginetest {

using nlohmann::json;
using testsupport::ScriptedBackend;
using testsupport::ScriptedWorld;

// Collects every delivered event, with waits for events that come from other threads.
class EventRecorder {
 public:
  testsupport::WireEngine::JsonSink Sink() {
    return [this](const json& event) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
      cv_.notify_all();
    };
  }

  std::vector<json> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const json& event : Events()) names.push_back(event.at("event").get<std::string>());
    return names;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

  // True once at least n events arrived (false after the time-out).
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

  // Waits until an event with this name is recorded.
  bool WaitFor(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const json& event : events_) {
        if (event.value("event", "") == name) return true;
      }
      return false;
    });
  }

  // Waits until, from index `from` on, the named events have arrived in this order
  // (others may come between them).
  bool WaitForSequence(std::size_t from, const std::vector<std::string>& names,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t matched = 0;
      for (std::size_t i = from; i < events_.size() && matched < names.size(); ++i) {
        if (events_[i].value("event", "") == names[matched]) ++matched;
      }
      return matched == names.size();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

// A temporary folder holding state.json, removed afterwards.
class TempStateDir {
 public:
  TempStateDir() {
    // A random name, created only if new (create_directory is false for an existing one).
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() / ("engine-test-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) path_ = candidate.string();
    }
    if (path_.empty()) path_ = ".";
  }
  ~TempStateDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string StatePath() const { return path_ + "/state.json"; }
  json ReadState() const {
    std::ifstream in(StatePath(), std::ios::binary);
    if (!in) return nullptr;
    return json::parse(in);
  }
  void WriteState(const json& value) const {
    std::ofstream out(StatePath(), std::ios::binary);
    out << value.dump(2);
  }

 private:
  std::string path_;
};

inline std::vector<BackendDescriptor> Registry() {
  return {{"wasapi_exclusive", "WASAPI (Exclusive)"},
          {"wasapi_shared", "WASAPI (Shared)"},
          {"wasapi_shared_lowlatency", "WASAPI (Shared, Low Latency)"},
          {"audiograph", "Windows AudioGraph (Low Latency)"}};
}

inline std::vector<std::uint8_t> FloatBytes(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

inline std::vector<float> BytesToFloats(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Interleaved constant-valued audio.
inline std::vector<std::uint8_t> Constant(float value, std::size_t frames, std::size_t channels) {
  return FloatBytes(std::vector<float>(frames * channels, value));
}

inline StreamRequest F32Request(std::string playback = "spk", std::uint16_t channels = 2, std::uint32_t jitterMs = 10) {
  StreamRequest request;
  request.playbackDeviceId = std::move(playback);
  request.playbackChannels = channels;
  request.codec = Codec::F32;
  request.sampleRate = 48000;
  request.jitterBufferMs = jitterMs;
  return request;
}

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (engine) engine->Stop();
  }

  // Builds and starts the engine; persisted state is read when withState is set.
  void StartEngine(bool withState = true) {
    if (withState) state = std::make_unique<StateManager>(dir.StatePath());
    engine =
        std::make_unique<testsupport::WireEngine>(state.get(), testsupport::MakeScriptedFactory(world), Registry());
    engine->SetEventSink(recorder.Sink());
    engine->Start();
  }

  ScriptedBackend& Backend() {
    std::lock_guard<std::mutex> lock(world->mutex);
    return *world->current;
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(world->mutex);
    return world->calls;
  }

  // Opens a stream and waits for its "buffering" and "state_changed" events, then forgets
  // them (and any earlier event still on its way when the open began).
  json OpenAndSettle(const StreamRequest& request) {
    const std::size_t before = recorder.Events().size();
    json reply = engine->OpenAudio(request);
    if (reply.value("status", "") == "ok") recorder.WaitForSequence(before, {"buffering", "state_changed"});
    recorder.Clear();
    return reply;
  }

  // One render period of the current backend as floats (f32 device formats only).
  std::vector<float> RenderPeriod(std::uint32_t frames = 480) {
    std::vector<std::uint8_t> out;
    if (!Backend().Render(out, frames)) return {};
    return BytesToFloats(out);
  }

  TempStateDir dir;
  std::shared_ptr<ScriptedWorld> world = std::make_shared<ScriptedWorld>();
  EventRecorder recorder;
  std::unique_ptr<StateManager> state;
  std::unique_ptr<testsupport::WireEngine> engine;
};

}  // namespace enginetest
