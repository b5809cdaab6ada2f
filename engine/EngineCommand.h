#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/StreamRequest.h"

// Kinds of queued engine work; the numbering is part of the engine's contract.
enum class EngineCommandType : std::int32_t {
  ListAudioBackends = 0,
  SelectBackend = 1,
  ListAudioDevices = 2,
  OpenAudio = 3,
  CloseAudio = 4,
  ClientDisconnected = 5,
  GetState = 6,
  SetJitterBuffer = 7,
  GetPlaybackStats = 8,
  GetDecoderStats = 9,
  SelectDevices = 10,
  DevicesChanged = 11,
};

// A manual-reset completion flag. It belongs to the command, not to the waiter,
// so a reply stored after the waiter gave up still lands in live memory.
class CompletionSignal {
 public:
  void Signal() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signalled_ = true;
    }
    cv_.notify_all();
  }

  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return signalled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// One queued unit of engine work, shared by the poster and the engine thread.
struct EngineCommand {
  EngineCommandType type = EngineCommandType::GetState;
  std::string backendId;
  StreamRequest request;
  DeviceSelection selection;
  std::uint32_t jitterBufferMs = 0;
  AdaptiveJitterBufferConfig adaptive;
  std::unique_ptr<CompletionSignal> done;  // absent for fire-and-forget posts
  nlohmann::json reply;                    // written by the engine thread before done is signalled
};
