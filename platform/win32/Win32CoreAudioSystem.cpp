/*
 * Supplies the Windows audio services: COM setup for a thread, the device enumerator, events and
 * clocks. A thread calls InitializeThread before it creates an enumerator, and UninitializeThread
 * when it is done. DefaultCoreAudioSystem hands out one shared instance.
 */
#include "platform/win32/Win32CoreAudioSystem.h"

#include <windows.h>

#include <mmdeviceapi.h>
#include <objbase.h>

#include "platform/win32/ComPtr.h"
#include "platform/win32/Win32DeviceEnumerator.h"
#include "platform/win32/Win32Event.h"

namespace platform::win32 {

using namespace coreaudio;

// A thread that already has this apartment gets S_FALSE, a success that still needs its own
// UninitializeThread; a failed call must not be paired with one.
Status Win32CoreAudioSystem::InitializeThread() { return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }

void Win32CoreAudioSystem::UninitializeThread() { CoUninitialize(); }

Status Win32CoreAudioSystem::CreateDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* enumerator) {
  if (enumerator == nullptr) return kPointer;
  enumerator->reset();
  ComPtr<IMMDeviceEnumerator> native;
  const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                      native.PutVoid());
  if (FAILED(hr)) return hr;
  *enumerator = std::make_shared<Win32DeviceEnumerator>(std::move(native));
  return kOk;
}

Status Win32CoreAudioSystem::CreateAutoResetEvent(std::shared_ptr<Event>* event) {
  if (event == nullptr) return kPointer;
  auto created = std::make_shared<Win32Event>();
  // The error code is read before the failed event is destroyed, as cleanup could overwrite it.
  if (created->Handle() == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  *event = std::move(created);
  return kOk;
}

// Ticks per second for PerformanceCounter: at 10000000, a difference of 25000 ticks is 2.5 ms. A
// result of 0 means failure, so check it before dividing.
std::int64_t Win32CoreAudioSystem::PerformanceFrequency() {
  LARGE_INTEGER frequency{};
  return QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
}

std::int64_t Win32CoreAudioSystem::PerformanceCounter() {
  LARGE_INTEGER counter{};
  return QueryPerformanceCounter(&counter) ? counter.QuadPart : 0;
}

std::uint64_t Win32CoreAudioSystem::TickCount64() { return GetTickCount64(); }

}  // namespace platform::win32

namespace platform::coreaudio {

// The Windows program's audio services, in place of the virtual device world.
std::shared_ptr<CoreAudioSystem> DefaultCoreAudioSystem() {
  // Created on the first call; initialisation of a local static is thread-safe.
  static const std::shared_ptr<CoreAudioSystem> system = std::make_shared<win32::Win32CoreAudioSystem>();
  return system;
}

}  // namespace platform::coreaudio
