/*
 * Forwards the portable audio client interface to the platform's IAudioClient family and hands its
 * HRESULTs back as Status. One of the two initialise calls must succeed before the buffer size,
 * the padding, a service or Start can be used; an event-driven stream also needs its event handle
 * before Start. Formats go out through NativeFormat and come back through TakeNativeFormat.
 * Numeric results are gathered in locals and reach the caller's pointers only on success.
 */
#include "platform/win32/Win32AudioClient.h"

#include <objbase.h>

#include "platform/coreaudio/WaveFormatBytes.h"
#include "platform/win32/Win32CaptureService.h"
#include "platform/win32/Win32Event.h"
#include "platform/win32/Win32RenderService.h"

namespace platform::win32 {

using namespace coreaudio;

namespace {

static_assert(sizeof(WAVEFORMATEX) == kWaveFormatBasicBytes &&
                  sizeof(WAVEFORMATEXTENSIBLE) == kWaveFormatExtensibleBytes,
              "the records must match the platform's packed layout");
static_assert(alignof(WAVEFORMATEX) <= alignof(WaveFormatBytes), "a byte record must be usable in place");

// Our format as the platform's record, valid while `bytes` lives.
const WAVEFORMATEX* NativeFormat(const WaveFormat& format, WaveFormatBytes& bytes) {
  WriteWaveFormatBytes(format, bytes);
  return reinterpret_cast<const WAVEFORMATEX*>(bytes.data());
}

// Reads and frees a record the platform allocated.
Status TakeNativeFormat(WAVEFORMATEX* native, WaveFormat* format) {
  if (native == nullptr) return kPointer;
  // cbSize counts the bytes that follow the basic record: an extensible format has 18 + 22 = 40
  // bytes, a record with cbSize 0 just 18.
  const std::size_t size = sizeof(WAVEFORMATEX) + native->cbSize;
  const bool read = ReadWaveFormatBytes(reinterpret_cast<const std::uint8_t*>(native), size, format);
  // Freed before the verdict is returned, so a record that could not be read is released as well.
  CoTaskMemFree(native);
  return read ? kOk : kAudClntUnsupportedFormat;
}

AUDCLNT_SHAREMODE NativeMode(ShareMode mode) {
  return mode == ShareMode::Exclusive ? AUDCLNT_SHAREMODE_EXCLUSIVE : AUDCLNT_SHAREMODE_SHARED;
}

}  // namespace

// Asks the same object for its newer interfaces. The results are ignored on purpose: a refused
// QueryInterface leaves that pointer null, and the null is what later marks the feature as absent.
// The body uses client_ because the parameter has already been moved from.
Win32AudioClient::Win32AudioClient(ComPtr<IAudioClient> client) : client_(std::move(client)) {
  client_->QueryInterface(__uuidof(IAudioClient2), client2_.PutVoid());
  client_->QueryInterface(__uuidof(IAudioClient3), client3_.PutVoid());
}

Status Win32AudioClient::IsFormatSupported(ShareMode mode, const WaveFormat& format) {
  WaveFormatBytes bytes;
  if (mode == ShareMode::Exclusive) {
    // Exclusive mode has no closest match to offer, so the out-parameter is null and there is
    // nothing to free.
    return client_->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, NativeFormat(format, bytes), nullptr);
  }
  // Shared mode may offer a closest match (S_FALSE); the caller only wants the verdict.
  WAVEFORMATEX* closest = nullptr;
  const HRESULT hr = client_->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, NativeFormat(format, bytes), &closest);
  if (closest != nullptr) CoTaskMemFree(closest);
  // S_FALSE is passed on as it is. It counts as a success code, so a caller must compare with S_OK
  // to learn that the exact format is accepted.
  return hr;
}

Status Win32AudioClient::GetMixFormat(WaveFormat* format) {
  if (format == nullptr) return kPointer;
  WAVEFORMATEX* native = nullptr;
  const HRESULT hr = client_->GetMixFormat(&native);
  if (FAILED(hr)) return hr;
  // From here the record belongs to us, and TakeNativeFormat frees it whether or not it can be
  // read.
  return TakeNativeFormat(native, format);
}

// Periods are in units of 100 ns, so 100000 is 10 ms. Either pointer may be null when the caller
// needs only one value.
Status Win32AudioClient::GetDevicePeriod(std::int64_t* defaultPeriod, std::int64_t* minimumPeriod) {
  REFERENCE_TIME def = 0;
  REFERENCE_TIME min = 0;
  const HRESULT hr = client_->GetDevicePeriod(&def, &min);
  if (SUCCEEDED(hr)) {
    if (defaultPeriod) *defaultPeriod = def;
    if (minimumPeriod) *minimumPeriod = min;
  }
  return hr;
}

Status Win32AudioClient::Initialize(ShareMode mode, std::uint32_t streamFlags, std::int64_t bufferDuration,
                                    std::int64_t periodicity, const WaveFormat& format) {
  WaveFormatBytes bytes;
  // The null session GUID puts the stream in the default audio session. The format bytes are a
  // local, needed only for the duration of the call.
  return client_->Initialize(NativeMode(mode), streamFlags, bufferDuration, periodicity, NativeFormat(format, bytes),
                             nullptr);
}

Status Win32AudioClient::GetBufferSize(std::uint32_t* frames) {
  if (frames == nullptr) return kPointer;
  UINT32 value = 0;
  const HRESULT hr = client_->GetBufferSize(&value);
  if (SUCCEEDED(hr)) *frames = value;
  return hr;
}

// Padding is the number of frames queued in the buffer: for shared-mode rendering, the buffer size
// minus the padding is what may be written now. With 960 frames and a padding of 480, that is 480.
Status Win32AudioClient::GetCurrentPadding(std::uint32_t* frames) {
  if (frames == nullptr) return kPointer;
  UINT32 value = 0;
  const HRESULT hr = client_->GetCurrentPadding(&value);
  if (SUCCEEDED(hr)) *frames = value;
  return hr;
}

Status Win32AudioClient::GetStreamLatency(std::int64_t* latency) {
  if (latency == nullptr) return kPointer;
  REFERENCE_TIME value = 0;
  const HRESULT hr = client_->GetStreamLatency(&value);
  if (SUCCEEDED(hr)) *latency = value;
  return hr;
}

Status Win32AudioClient::SetEventHandle(std::shared_ptr<Event> event) {
  // Only a Win32Event has a handle the platform can signal; a null event, another implementation
  // or an event without a handle is refused before the client is touched.
  auto* win32Event = dynamic_cast<Win32Event*>(event.get());
  if (win32Event == nullptr || win32Event->Handle() == nullptr) return kInvalidArg;
  const HRESULT hr = client_->SetEventHandle(win32Event->Handle());
  // Stored only after the client accepted the handle, so a failed call leaves the previously
  // stored event in place.
  if (SUCCEEDED(hr)) event_ = std::move(event);
  return hr;
}

Status Win32AudioClient::GetRenderService(std::shared_ptr<RenderService>* service) {
  if (service == nullptr) return kPointer;
  // Cleared first, so a failure below leaves the caller with null instead of an older service.
  service->reset();
  ComPtr<IAudioRenderClient> native;
  const HRESULT hr = client_->GetService(__uuidof(IAudioRenderClient), native.PutVoid());
  if (FAILED(hr)) return hr;
  *service = std::make_shared<Win32RenderService>(std::move(native));
  return kOk;
}

Status Win32AudioClient::GetCaptureService(std::shared_ptr<CaptureService>* service) {
  if (service == nullptr) return kPointer;
  service->reset();
  ComPtr<IAudioCaptureClient> native;
  // The platform grants this service only on an initialised capture stream; the reference it
  // returns is moved into the wrapper.
  const HRESULT hr = client_->GetService(__uuidof(IAudioCaptureClient), native.PutVoid());
  if (FAILED(hr)) return hr;
  *service = std::make_shared<Win32CaptureService>(std::move(native));
  return kOk;
}

Status Win32AudioClient::Start() { return client_->Start(); }

Status Win32AudioClient::Stop() { return client_->Stop(); }

Status Win32AudioClient::SetClientProperties(const ClientProperties& properties) {
  if (!client2_) return kNoInterface;
  AudioClientProperties native{};
  // The platform tells versions of this record apart by its size, and the caller chooses which one
  // to state.
  native.cbSize = properties.size;
  native.bIsOffload = properties.isOffload ? TRUE : FALSE;
  native.eCategory = static_cast<AUDIO_STREAM_CATEGORY>(properties.category);
  native.Options = static_cast<AUDCLNT_STREAMOPTIONS>(properties.options);
  return client2_->SetClientProperties(&native);
}

Status Win32AudioClient::GetSharedModeEnginePeriod(const WaveFormat& format, std::uint32_t* defaultPeriod,
                                                   std::uint32_t* fundamentalPeriod, std::uint32_t* minimumPeriod,
                                                   std::uint32_t* maximumPeriod) {
  // Without IAudioClient3 the outputs stay untouched, so the status must be checked before they
  // are read.
  if (!client3_) return kNoInterface;
  WaveFormatBytes bytes;
  UINT32 def = 0, fundamental = 0, min = 0, max = 0;
  // These periods are in frames, unlike the 100 ns units of GetDevicePeriod: 480 frames at 48 kHz
  // last 10 ms.
  const HRESULT hr = client3_->GetSharedModeEnginePeriod(NativeFormat(format, bytes), &def, &fundamental, &min, &max);
  if (SUCCEEDED(hr)) {
    if (defaultPeriod) *defaultPeriod = def;
    if (fundamentalPeriod) *fundamentalPeriod = fundamental;
    if (minimumPeriod) *minimumPeriod = min;
    if (maximumPeriod) *maximumPeriod = max;
  }
  return hr;
}

// Replaces Initialize for a low-latency shared stream. periodFrames must be a multiple of the
// fundamental period and lie between the minimum and maximum that GetSharedModeEnginePeriod
// reports for the same format.
Status Win32AudioClient::InitializeSharedAudioStream(std::uint32_t streamFlags, std::uint32_t periodFrames,
                                                     const WaveFormat& format) {
  if (!client3_) return kNoInterface;
  WaveFormatBytes bytes;
  return client3_->InitializeSharedAudioStream(streamFlags, periodFrames, NativeFormat(format, bytes), nullptr);
}

}  // namespace platform::win32
