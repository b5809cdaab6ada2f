#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

class AudioEngine;
class ControlHub;

// The monitor thread: every 50 ms the engine's level snapshot goes to the connections
// subscribed to "levels", every fifth tick the decoder statistics to those subscribed to
// "decoder_stats".
class LevelsMonitor {
 public:
  LevelsMonitor(AudioEngine& engine, ControlHub& hub) : engine_(engine), hub_(hub) {}
  ~LevelsMonitor() { Stop(); }
  LevelsMonitor(const LevelsMonitor&) = delete;
  LevelsMonitor& operator=(const LevelsMonitor&) = delete;

  void Start();
  void Stop();

 private:
  void Run();

  AudioEngine& engine_;
  ControlHub& hub_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};
