#pragma once

// A backend whose devices, open results and timing the test scripts. The test
// drives render and capture periods itself, on its own thread, through the
// callbacks the engine installed, so every period is deterministic.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backends/BackendFactory.h"
#include "backends/IAudioBackend.h"
#include "base/Log.h"

namespace testsupport {

class ScriptedBackend;

inline DeviceFormat FloatFormat(std::uint32_t rate, std::uint16_t channels) {
  return DeviceFormat{rate, channels, 32, true, 32};
}

inline AudioDeviceInfo Device(std::string id, std::string name, bool isDefault, std::string direction) {
  return AudioDeviceInfo{std::move(id), std::move(name), isDefault, std::move(direction)};
}

// Shared by the factory, every backend it builds and the test.
struct ScriptedWorld {
  std::mutex mutex;  // guards everything below and serialises periods with Open/Close
  std::set<std::string> buildable{"wasapi_exclusive", "wasapi_shared", "wasapi_shared_lowlatency", "audiograph"};
  // The reason the factory gives for an id it cannot build (none when missing).
  std::map<std::string, std::string> unavailableReasons;
  std::vector<AudioDeviceInfo> renderDevices{Device("spk", "Speakers", true, "render"),
                                             Device("hp", "Headphones", false, "render")};
  std::vector<AudioDeviceInfo> captureDevices{Device("mic", "Microphone", true, "capture")};
  DeviceFormat renderFormat = FloatFormat(48000, 2);
  DeviceFormat captureFormat = FloatFormat(48000, 1);
  std::uint32_t bufferFrameCount = 480;
  // When set, decides every Open (the default opens with the formats above).
  std::function<OpenAudioResult(const OpenAudioConfig&)> openHandler;
  // Called outside the lock at the start of each device operation ("Open", "ListRender", ...);
  // a test can block here to make the engine thread slow.
  std::function<void(const std::string&)> gate;
  bool serviceAvailable = true;      // what ServiceAvailable answers
  bool defaultHasSuccessor = false;  // what RemovedDefaultHasSuccessor answers (a sound server's way)

  std::vector<std::string> calls;  // "<id>:<operation>" in call order
  std::vector<OpenAudioConfig> opens;
  ScriptedBackend* current = nullptr;  // the most recently enabled backend still alive
  int built = 0;
};

class ScriptedBackend : public IAudioBackend {
 public:
  ScriptedBackend(std::shared_ptr<ScriptedWorld> world, std::string id)
      : world_(std::move(world)), id_(std::move(id)) {}

  ~ScriptedBackend() override {
    Disable();
    std::lock_guard<std::mutex> lock(world_->mutex);
    if (world_->current == this) world_->current = nullptr;
  }

  void Enable() override {
    Log(LogLevel::Info, "ScriptedBackend[" + id_ + "]: enabled");
    std::lock_guard<std::mutex> lock(world_->mutex);
    world_->calls.push_back(id_ + ":Enable");
    enabled_ = true;
    world_->current = this;
  }

  void Disable() override {
    {
      std::lock_guard<std::mutex> lock(world_->mutex);
      if (!enabled_) return;
      enabled_ = false;
      world_->calls.push_back(id_ + ":Disable");
      if (open_) Log(LogLevel::Info, "ScriptedBackend[" + id_ + "]: closing (reason=shutdown)");
      open_ = false;
    }
    Log(LogLevel::Info, "ScriptedBackend[" + id_ + "]: disabled");
  }

  bool ServiceAvailable() override {
    std::lock_guard<std::mutex> lock(world_->mutex);
    return world_->serviceAvailable;
  }

  bool RemovedDefaultHasSuccessor() override {
    std::lock_guard<std::mutex> lock(world_->mutex);
    return world_->defaultHasSuccessor;
  }

  std::vector<AudioDeviceInfo> ListRenderDevices() override {
    Gate("ListRender");
    std::lock_guard<std::mutex> lock(world_->mutex);
    world_->calls.push_back(id_ + ":ListRender");
    return world_->renderDevices;
  }

  std::vector<AudioDeviceInfo> ListCaptureDevices() override {
    Gate("ListCapture");
    std::lock_guard<std::mutex> lock(world_->mutex);
    world_->calls.push_back(id_ + ":ListCapture");
    return world_->captureDevices;
  }

  OpenAudioResult Open(const OpenAudioConfig& config) override {
    Gate("Open");
    std::function<OpenAudioResult(const OpenAudioConfig&)> handler;
    {
      std::lock_guard<std::mutex> lock(world_->mutex);
      world_->calls.push_back(id_ + ":Open");
      world_->opens.push_back(config);
      handler = world_->openHandler;
    }
    OpenAudioResult result = handler ? handler(config) : DefaultOpen(config);
    std::lock_guard<std::mutex> lock(world_->mutex);
    if (result.ok) {
      open_ = true;
      renderFormat_ = result.renderFormat;
      captureFormat_ = result.captureFormat;
      captureOpen_ = result.captureOpen;
    }
    return result;
  }

  void Close() override {
    Gate("Close");
    std::lock_guard<std::mutex> lock(world_->mutex);
    world_->calls.push_back(id_ + ":Close");
    open_ = false;
  }

  void SetRenderCallback(RenderCallback callback) override {
    std::lock_guard<std::mutex> lock(world_->mutex);
    render_ = std::move(callback);
  }
  void SetCaptureCallback(CaptureCallback callback) override {
    std::lock_guard<std::mutex> lock(world_->mutex);
    capture_ = std::move(callback);
  }
  void SetErrorCallback(ErrorCallback callback) override {
    std::lock_guard<std::mutex> lock(world_->mutex);
    error_ = std::move(callback);
  }

  // One render period into `out` (frames x bytes per frame of the opened format).
  // False, with nothing written, when no stream is open.
  bool Render(std::vector<std::uint8_t>& out, std::uint32_t frames) {
    std::lock_guard<std::mutex> lock(world_->mutex);
    if (!open_ || !render_) return false;
    out.assign(static_cast<std::size_t>(frames) * BytesPerFrame(renderFormat_), 0xAB);
    render_(out.data(), frames, out.size());
    return true;
  }

  // One captured block in the capture format. False when capture is not open.
  bool Capture(const std::vector<std::uint8_t>& block) {
    std::lock_guard<std::mutex> lock(world_->mutex);
    if (!open_ || !captureOpen_ || !capture_) return false;
    capture_(block.data(), static_cast<std::uint32_t>(block.size() / BytesPerFrame(captureFormat_)));
    return true;
  }

  // The device fails: the backend closes by itself and reports the reason.
  void FailDevice(const std::string& reason) {
    ErrorCallback error;
    {
      std::lock_guard<std::mutex> lock(world_->mutex);
      open_ = false;
      error = error_;
    }
    if (error) error(reason);
  }

  bool IsOpen() {
    std::lock_guard<std::mutex> lock(world_->mutex);
    return open_;
  }

  const std::string& Id() const { return id_; }

 private:
  void Gate(const std::string& operation) {
    std::function<void(const std::string&)> gate;
    {
      std::lock_guard<std::mutex> lock(world_->mutex);
      gate = world_->gate;
    }
    if (gate) gate(operation);
  }

  OpenAudioResult DefaultOpen(const OpenAudioConfig& config) {
    std::lock_guard<std::mutex> lock(world_->mutex);
    OpenAudioResult result;
    result.ok = true;
    result.renderFormat = world_->renderFormat;
    result.bufferFrameCount = world_->bufferFrameCount;
    result.devicePeriodMs = world_->bufferFrameCount * 1000.0 / world_->renderFormat.sampleRate;
    if (config.captureDeviceId) {
      result.captureOpen = true;
      result.captureFormat = world_->captureFormat;
    }
    return result;
  }

  std::shared_ptr<ScriptedWorld> world_;
  std::string id_;
  bool enabled_ = false;
  bool open_ = false;
  bool captureOpen_ = false;
  DeviceFormat renderFormat_;
  DeviceFormat captureFormat_;
  RenderCallback render_;
  CaptureCallback capture_;
  ErrorCallback error_;
};

inline BackendFactory MakeScriptedFactory(std::shared_ptr<ScriptedWorld> world) {
  return [world](const std::string& id) -> BackendBuild {
    {
      std::lock_guard<std::mutex> lock(world->mutex);
      if (world->buildable.count(id) == 0) {
        const auto reason = world->unavailableReasons.find(id);
        return reason == world->unavailableReasons.end() ? BackendBuild() : BackendBuild::Unavailable(reason->second);
      }
      ++world->built;
    }
    return std::make_unique<ScriptedBackend>(world, id);
  };
}

}  // namespace testsupport
