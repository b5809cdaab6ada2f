#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/audiograph/AudioGraphSystem.h"
#include "platform/win32/audiograph/Win32AudioFrame.h"
#include "platform/win32/audiograph/WinRtAbi.h"

namespace platform::win32 {

// The runtime's audio graph services (Windows.Media.Audio, Windows.Media.Devices,
// Windows.Devices.Enumeration) through the hand-declared ABI and combase loaded at run time.
// Asynchronous operations are waited for on the calling thread (bounded), so the futures it
// returns are ready.
class Win32AudioGraphSystem : public audiograph::AudioGraphSystem {
 public:
  ~Win32AudioGraphSystem() override;

  void InitializeApartment() override;
  void UninitializeApartment() override;
  std::string GetAudioRenderSelector() override;
  std::string GetAudioCaptureSelector() override;
  std::future<std::vector<audiograph::DeviceInformation>> FindAllAsync(const std::string& selector) override;
  std::future<audiograph::CreateAudioGraphResult> CreateAsync(const audiograph::AudioGraphSettings& settings) override;
  std::shared_ptr<audiograph::AudioFrame> CreateAudioFrame(std::uint32_t capacityBytes) override;
  // Asked once per process, on a thread of its own (the caller's apartment is unknown).
  std::string UnavailableReason() override;

 private:
  abi::IAudioFrameFactory* FrameFactory();

  std::shared_ptr<Win32AudioFramePool> frames_ = std::make_shared<Win32AudioFramePool>();
  std::once_flag probed_;
  std::string unavailable_;
  // Taken on a backend thread before any graph runs, read by the graph's threads; one
  // reference kept for the process (released at exit, the runtime may be gone already).
  std::atomic<abi::IAudioFrameFactory*> frameFactory_{nullptr};
};

}  // namespace platform::win32
