/*
 * Serves device queries, graph creation and audio frame creation by calling Windows Runtime
 * activation factories. A thread enters the multi-threaded apartment first and leaves it after the
 * pooled frames have let go of their runtime objects. Enumeration and graph creation start an
 * asynchronous operation, wait for it in place and copy the outcome into neutral records. Failed
 * HRESULTs become exceptions, which those two methods deliver through their futures. The frame
 * factory is cached in an atomic pointer and the availability probe runs once, so later calls
 * reuse both.
 */
#include "platform/win32/audiograph/Win32AudioGraphSystem.h"

#include <thread>

#include "base/ThreadName.h"
#include "platform/audiograph/RuntimeError.h"
#include "platform/coreaudio/Status.h"
#include "platform/win32/audiograph/Win32AudioFrame.h"
#include "platform/win32/audiograph/Win32AudioGraph.h"
#include "platform/win32/audiograph/WinRtRuntime.h"

namespace ag = platform::audiograph;

namespace platform::win32 {

Win32AudioGraphSystem::~Win32AudioGraphSystem() = default;

void Win32AudioGraphSystem::InitializeApartment() {
  // S_FALSE (already in the multi-threaded apartment) still counts and is undone in turn.
  ThrowIfFailed(Runtime().RoInitialize(RO_INIT_MULTITHREADED), "RoInitialize(RO_INIT_MULTITHREADED)");
  // Fetching the factory now means the graph's threads later find it with one atomic load instead
  // of an activation.
  try {
    FrameFactory();
  } catch (const ag::RuntimeError&) {
    // Reported where a frame is first needed.
  }
}

void Win32AudioGraphSystem::UninitializeApartment() {
  // The graphs are gone by now; idle frames must not hold runtime objects past the apartment.
  frames_->ReleaseRuntimeFrames();
  // Balances one successful RoInitialize, and has to run on the thread that made that call.
  Runtime().RoUninitialize();
}

// The result is a device query string of the kind FindAllAsync takes as its filter.
std::string Win32AudioGraphSystem::GetAudioRenderSelector() {
  auto statics = GetActivationFactory<abi::IMediaDeviceStatics>(abi::kMediaDeviceClass);
  HString selector;
  ThrowIfFailed(statics->GetAudioRenderSelector(selector.Put()), "MediaDevice.GetAudioRenderSelector");
  return selector.ToUtf8();
}

std::string Win32AudioGraphSystem::GetAudioCaptureSelector() {
  auto statics = GetActivationFactory<abi::IMediaDeviceStatics>(abi::kMediaDeviceClass);
  HString selector;
  ThrowIfFailed(statics->GetAudioCaptureSelector(selector.Put()), "MediaDevice.GetAudioCaptureSelector");
  return selector.ToUtf8();
}

std::future<std::vector<ag::DeviceInformation>> Win32AudioGraphSystem::FindAllAsync(const std::string& selector) {
  // Capturing by reference works because ReadyFuture runs the lambda before it returns, while
  // selector still exists.
  return ReadyFuture<std::vector<ag::DeviceInformation>>([&] {
    auto statics = GetActivationFactory<abi::IDeviceInformationStatics>(abi::kDeviceInformationClass);
    HString filter = HString::FromUtf8(selector);
    ComPtr<abi::IAsyncOperation_DeviceInformationCollection> operation;
    ThrowIfFailed(statics->FindAllAsyncAqsFilter(filter.Get(), operation.Put()), "DeviceInformation.FindAllAsync");
    auto collection =
        AwaitResult<abi::IVectorView_DeviceInformation>(operation.Get(), "DeviceInformation.FindAllAsync");
    UINT32 size = 0;
    ThrowIfFailed(collection->get_Size(&size), "DeviceInformationCollection.Size");
    std::vector<ag::DeviceInformation> devices;
    devices.reserve(size);
    // A collection of size 0 skips the loop and yields an empty list. A failure on one device
    // abandons the whole list, and the future then carries the exception.
    for (UINT32 i = 0; i < size; ++i) {
      ComPtr<abi::IDeviceInformation> item;
      ThrowIfFailed(collection->GetAt(i, item.Put()), "DeviceInformationCollection.GetAt");
      HString id;
      HString name;
      ThrowIfFailed(item->get_Id(id.Put()), "DeviceInformation.Id");
      ThrowIfFailed(item->get_Name(name.Put()), "DeviceInformation.Name");
      // Only text is kept, so the records hold no runtime objects and can outlive the apartment.
      devices.push_back({id.ToUtf8(), name.ToUtf8()});
    }
    return devices;
  });
}

std::future<ag::CreateAudioGraphResult> Win32AudioGraphSystem::CreateAsync(const ag::AudioGraphSettings& settings) {
  return ReadyFuture<ag::CreateAudioGraphResult>([&] {
    auto factory = GetActivationFactory<abi::IAudioGraphSettingsFactory>(abi::kAudioGraphSettingsClass);
    ComPtr<abi::IAudioGraphSettings> native;
    // The neutral enumerator's number goes to the runtime unchanged, so both enumerations must use
    // the same numbering. The mode below and the status read back later depend on this too.
    ThrowIfFailed(factory->Create(static_cast<INT32>(settings.audioRenderCategory), native.Put()),
                  "AudioGraphSettings(AudioRenderCategory)");
    ThrowIfFailed(native->put_QuantumSizeSelectionMode(static_cast<INT32>(settings.quantumSizeSelectionMode)),
                  "AudioGraphSettings.QuantumSizeSelectionMode");
    // A sample rate of 0 means no format was chosen, and the runtime keeps its own default. With
    // 48000, for example, the encoding is built and set.
    if (settings.encodingProperties.sampleRate != 0) {
      auto encoding = MakeEncoding(settings.encodingProperties);
      ThrowIfFailed(native->put_EncodingProperties(encoding.Get()), "AudioGraphSettings.EncodingProperties");
    }
    // Without a device the setting stays untouched and the runtime uses the default render device.
    if (settings.primaryRenderDevice) {
      auto device = DeviceFromId(settings.primaryRenderDevice->id);
      ThrowIfFailed(native->put_PrimaryRenderDevice(device.Get()), "AudioGraphSettings.PrimaryRenderDevice");
    }

    auto statics = GetActivationFactory<abi::IAudioGraphStatics>(abi::kAudioGraphClass);
    ComPtr<abi::IAsyncOperation_CreateAudioGraphResult> operation;
    ThrowIfFailed(statics->CreateAsync(native.Get(), operation.Put()), "AudioGraph.CreateAsync");
    auto created = AwaitResult<abi::ICreateAudioGraphResult>(operation.Get(), "AudioGraph.CreateAsync");

    // Failure has two levels. A failed call throws, while a graph the runtime declined to create
    // comes back as an ordinary result whose status tells why.
    ag::CreateAudioGraphResult result;
    INT32 status = static_cast<INT32>(ag::AudioGraphCreationStatus::UnknownFailure);
    ThrowIfFailed(created->get_Status(&status), "CreateAudioGraphResult.Status");
    result.status = static_cast<ag::AudioGraphCreationStatus>(status);
    // The second result interface is optional: if it is absent or its getter fails, extendedError
    // keeps its initial value.
    if (auto extended = TryQueryAs<abi::ICreateAudioGraphResult2>(created.Get())) {
      HRESULT error = S_OK;
      if (SUCCEEDED(extended->get_ExtendedError(&error))) result.extendedError = error;
    }
    ComPtr<abi::IAudioGraph> graph;
    // A failed getter or a null graph does not throw; result.graph stays empty, so callers must
    // check it before use.
    if (SUCCEEDED(created->get_Graph(graph.Put())) && graph) {
      result.graph = std::make_shared<Win32AudioGraph>(std::move(graph), frames_);
    }
    return result;
  });
}

// Returns a borrowed pointer: the cached reference stays with this object, and callers must not
// release it.
abi::IAudioFrameFactory* Win32AudioGraphSystem::FrameFactory() {
  // The acquire load pairs with the release half of the exchange below, so a thread that sees the
  // pointer also sees the object set up behind it.
  abi::IAudioFrameFactory* factory = frameFactory_.load(std::memory_order_acquire);
  if (factory != nullptr) return factory;
  auto fetched = GetActivationFactory<abi::IAudioFrameFactory>(abi::kAudioFrameClass);
  abi::IAudioFrameFactory* expected = nullptr;
  abi::IAudioFrameFactory* raw = fetched.Get();
  // Counted before the pointer is published, because fetched drops its own reference on return and
  // another thread may use the pointer at once.
  raw->AddRef();  // the process's reference
  // Two threads can both fetch the factory. The first to replace null wins; for the other, the
  // failed exchange loads the winner's pointer into expected, so it releases its extra reference
  // and returns that one.
  if (!frameFactory_.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
    raw->Release();
    return expected;
  }
  return raw;
}

std::shared_ptr<ag::AudioFrame> Win32AudioGraphSystem::CreateAudioFrame(std::uint32_t capacityBytes) {
  ComPtr<abi::IAudioFrame> frame;
  ThrowIfFailed(FrameFactory()->Create(capacityBytes, frame.Put()), "AudioFrame(capacity)");
  return frames_->Acquire(std::move(frame));
}

std::string Win32AudioGraphSystem::UnavailableReason() {
  // Concurrent callers wait here until the first probe is done, so none of them reads unavailable_
  // while it is being written.
  std::call_once(probed_, [this] {
    std::thread probe([this] {
      SetCurrentThreadName("agprobe");
      // Records whether RoInitialize succeeded, since only a successful call may be undone at the
      // end.
      bool apartment = false;
      try {
        ThrowIfFailed(Runtime().RoInitialize(RO_INIT_MULTITHREADED), "RoInitialize(RO_INIT_MULTITHREADED)");
        apartment = true;
        // The factories themselves are not kept: obtaining them shows that both classes can be
        // activated. Each temporary is released at the end of its statement, before the apartment
        // is left.
        GetActivationFactory<abi::IAudioGraphStatics>(abi::kAudioGraphClass);
        GetActivationFactory<abi::IAudioGraphSettingsFactory>(abi::kAudioGraphSettingsClass);
      } catch (const ag::RuntimeError& e) {
        unavailable_ = e.message();
        const std::string code = "hr=0x" + coreaudio::StatusHex(e.code());
        // The code is added only if the message does not already contain the same text, so it is
        // not shown twice.
        if (unavailable_.find(code) == std::string::npos) unavailable_ += " (" + code + ")";
      }
      if (apartment) Runtime().RoUninitialize();
    });
    probe.join();
  });
  // Stays empty when the probe met no error.
  return unavailable_;
}

}  // namespace platform::win32

namespace platform::audiograph {

// The Windows program's audio graph services, in place of the virtual device world.
std::shared_ptr<AudioGraphSystem> DefaultAudioGraphSystem() {
  // Created on the first call, with initialization guarded by the language, so callers share one
  // frame pool, one cached factory and one probe result.
  static const std::shared_ptr<AudioGraphSystem> system = std::make_shared<win32::Win32AudioGraphSystem>();
  return system;
}

}  // namespace platform::audiograph
