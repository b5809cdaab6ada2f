#pragma once

#include <vector>

#include "backends/AudioCallbacks.h"
#include "backends/AudioDeviceInfo.h"
#include "backends/DeviceFormat.h"
#include "backends/DeviceLatency.h"
#include "backends/OpenAudioConfig.h"
#include "backends/OpenAudioResult.h"

// The engine's only way to reach sound devices. The slot order is fixed; implementations
// keep it. Device operations run on the backend's own thread and wait for it at most
// 5000 ms (see WorkerThread.h); callbacks run on the platform's real-time threads.
class IAudioBackend {
 public:
  virtual ~IAudioBackend() = default;                               // slot 0
  virtual void Enable() = 0;                                        // slot 1
  virtual void Disable() = 0;                                       // slot 2
  virtual std::vector<AudioDeviceInfo> ListRenderDevices() = 0;     // slot 3
  virtual std::vector<AudioDeviceInfo> ListCaptureDevices() = 0;    // slot 4
  virtual OpenAudioResult Open(const OpenAudioConfig& config) = 0;  // slot 5
  virtual void Close() = 0;                                         // slot 6
  virtual void SetRenderCallback(RenderCallback callback) = 0;      // slot 7
  virtual void SetCaptureCallback(CaptureCallback callback) = 0;    // slot 8
  virtual void SetErrorCallback(ErrorCallback callback) = 0;        // slot 9
  // What the device side holds right now, for the statistics; a backend that cannot tell
  // answers nothing and the engine reports the buffer it was granted at open.
  virtual DeviceLatency Latency() { return {}; }  // slot 10
  // Whether the service the devices live behind answers (a sound server may be down);
  // asking may try to reach it again. Backends on the system's own devices always answer.
  virtual bool ServiceAvailable() { return true; }  // slot 11
  // Whether a stream that follows the default, whose device goes away, should move to the
  // default named next: a sound server names one at once. On the system's endpoints a
  // removed device ends the stream ("device_invalidated"), default or not.
  virtual bool RemovedDefaultHasSuccessor() { return false; }  // slot 12
};
