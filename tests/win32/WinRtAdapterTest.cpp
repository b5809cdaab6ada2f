// The Windows AudioGraph adapter on the real Windows Runtime plumbing (combase loaded at run
// time, HSTRINGs, IAsyncInfo, our delegates), without needing AudioGraph itself: under Wine
// the AudioGraph classes are missing, which the last group checks is reported as such.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "backends/audiograph/AudioGraphRegistration.h"
#include "platform/audiograph/RuntimeError.h"
#include "platform/win32/audiograph/Win32AudioFrame.h"
#include "platform/win32/audiograph/Win32AudioGraph.h"
#include "platform/win32/audiograph/Win32AudioGraphSystem.h"
#include "platform/win32/audiograph/WinRtAbi.h"
#include "platform/win32/audiograph/WinRtRuntime.h"

namespace {

using namespace std::chrono_literals;
namespace abi = platform::win32::abi;
using platform::audiograph::RuntimeError;
using platform::win32::ComPtr;
using platform::win32::HandlerGate;
using platform::win32::HString;

// ---------------------------------------------------------------- strings

TEST(WinRtStrings, Utf8SurvivesTheRoundTripThroughHString) {
  // The empty string, a device path with backslashes, and text whose characters take two, three
  // and four bytes in UTF-8. The emoji needs a surrogate pair in UTF-16, so converting one unit at
  // a time would damage it.
  for (const std::string& text : {std::string(), std::string("\\\\?\\SWD#MMDEVAPI#{0.0.0.00000000}.{abc}"),
                                  std::string("Kaiutin (Käyttäjä) — 🎧")}) {
    const HString converted = HString::FromUtf8(text);
    EXPECT_EQ(converted.ToUtf8(), text);
    EXPECT_EQ(converted.Get() == nullptr, text.empty());  // the runtime's empty string is null
  }
}

// ---------------------------------------------------------------- asynchronous operations

// An IAsyncOperation<CreateAudioGraphResult> whose state the test sets; counts its
// references and Cancel calls.
class FakeOperation final : public abi::IAsyncOperation_CreateAudioGraphResult, public ::IAsyncInfo {
 public:
  // Starts at 1 for the test's own hold; a count back at 1 means that the code under test released
  // whatever it took.
  std::atomic<long> refs{1};
  // Atomic because a test may change it from another thread while AwaitResult is reading it.
  std::atomic<int> state{static_cast<int>(::AsyncStatus::Started)};
  HRESULT errorCode = S_OK;
  std::atomic<int> cancels{0};
  // Not owned: GetResults hands this pointer out without adding a reference.
  abi::ICreateAudioGraphResult* result = nullptr;

  // Both base interfaces bring their own IUnknown. Requests for IUnknown and IInspectable go
  // through the operation base, so the object has one identity pointer, as COM requires.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (IsEqualGUID(iid, __uuidof(::IAsyncInfo))) {
      *object = static_cast<::IAsyncInfo*>(this);
    } else if (IsEqualGUID(iid, abi::IAsyncOperation_CreateAudioGraphResult::kIid) ||
               IsEqualGUID(iid, __uuidof(::IUnknown)) || IsEqualGUID(iid, __uuidof(::IInspectable))) {
      *object = static_cast<abi::IAsyncOperation_CreateAudioGraphResult*>(this);
    } else {
      *object = nullptr;
      // A refused request leaves a null pointer and takes no reference, so the caller has nothing
      // to release.
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }
  // IAsyncOperation
  HRESULT STDMETHODCALLTYPE put_Completed(::IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Completed(::IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetResults(abi::ICreateAudioGraphResult** out) override {
    // Results exist only in the Completed state; asking earlier is an error, as with a real
    // operation.
    if (state != static_cast<int>(::AsyncStatus::Completed)) return E_ILLEGAL_METHOD_CALL_VALUE;
    *out = result;
    return S_OK;
  }
  // IAsyncInfo
  HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
    *id = 1;
    return S_OK;
  }
  // Since put_Completed refuses a handler, nothing notifies the wait; it has to ask for the
  // status.
  HRESULT STDMETHODCALLTYPE get_Status(::AsyncStatus* status) override {
    *status = static_cast<::AsyncStatus>(state.load());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
    *code = errorCode;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    // Only counts. The state does not change to Canceled, so a wait that held out for confirmation
    // of the cancel would hang.
    ++cancels;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

  abi::IAsyncOperation_CreateAudioGraphResult* AsOperation() { return this; }
  static constexpr HRESULT E_ILLEGAL_METHOD_CALL_VALUE = static_cast<HRESULT>(0x8000000EL);
};

// The state stays Started, so the 200 ms bound is the one thing that can end the wait.
TEST(WinRtAsync, OperationThatNeverCompletesIsCancelledAtTheBound) {
  FakeOperation operation;
  const auto start = std::chrono::steady_clock::now();
  try {
    platform::win32::AwaitResult<abi::ICreateAudioGraphResult>(operation.AsOperation(), "AudioGraph.CreateAsync",
                                                               200ms);
    FAIL() << "no time-out";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.code(), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    EXPECT_EQ(e.message(), "AudioGraph.CreateAsync did not complete within 200 ms");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower limit shows that the wait did not give up early. The upper one is wide so that a
  // slow machine does not fail the test.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(operation.cancels.load(), 1);
  EXPECT_EQ(operation.refs.load(), 1);  // the wait released what it took
}

TEST(WinRtAsync, FailedOperationRaisesItsErrorCode) {
  FakeOperation operation;
  // Set before the other thread starts, so this plain field needs no atomic.
  operation.errorCode = E_ACCESSDENIED;
  // Fails the operation after 30 ms, well inside the 2000 ms bound. The future is declared after
  // the operation, so its destructor joins the thread while the operation still exists.
  auto completer = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(30ms);
    operation.state = static_cast<int>(::AsyncStatus::Error);
  });
  try {
    platform::win32::AwaitResult<abi::ICreateAudioGraphResult>(operation.AsOperation(), "AudioGraph.CreateAsync",
                                                               2000ms);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.code(), E_ACCESSDENIED);
    // rfind with position 0 tests for a prefix. The text after it is left open.
    EXPECT_EQ(e.message().rfind("AudioGraph.CreateAsync: ", 0), 0u) << e.message();
  }
  // An operation that ended by itself must not be cancelled.
  EXPECT_EQ(operation.cancels.load(), 0);
  EXPECT_EQ(operation.refs.load(), 1);
}

TEST(WinRtAsync, CompletedOperationHandsOverItsResult) {
  FakeOperation operation;
  FakeOperation resultObject;  // any object will do as the result's identity
  // The object does not implement the result interface. The cast works because the first three
  // slots of a COM interface are those of IUnknown, and the test needs nothing beyond Release.
  operation.result = reinterpret_cast<abi::ICreateAudioGraphResult*>(
      static_cast<abi::IAsyncOperation_CreateAudioGraphResult*>(&resultObject));
  operation.state = static_cast<int>(::AsyncStatus::Completed);
  {
    // The block ends the life of the returned pointer before the counts are read: its Release
    // takes resultObject from 1 to 0.
    auto result = platform::win32::AwaitResult<abi::ICreateAudioGraphResult>(operation.AsOperation(), "op", 2000ms);
    EXPECT_EQ(static_cast<void*>(result.Get()), static_cast<void*>(operation.result));
  }
  // GetResults handed over one reference (the fake adds none), which the ComPtr released.
  EXPECT_EQ(resultObject.refs.load(), 0);
  EXPECT_EQ(operation.refs.load(), 1);
}

// ---------------------------------------------------------------- quantum handlers

TEST(WinRtHandlers, DelegateIsAgileAndStopsForItsGates) {
  // Shared with the delegate; the test keeps its own hold so that it can close and open the gate
  // as a graph does when it stops and starts.
  auto graphGate = std::make_shared<HandlerGate>();
  // Moved into the callback below, which makes it the sole owner. The weak pointer therefore
  // expires exactly when the callback is destroyed.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  std::atomic<int> calls{0};
  auto delegate = platform::win32::GraphHandler::Create([alive = std::move(alive),
                                                         &calls](abi::IAudioGraph*, ::IInspectable*) { ++calls; },
                                                        graphGate);

  for (const GUID& iid :
       {abi::IGraphQuantumStartedHandler::kIid, __uuidof(::IUnknown), __uuidof(::IAgileObject), __uuidof(::IMarshal)}) {
    ::IUnknown* other = nullptr;
    // Answering IAgileObject and IMarshal is what lets the runtime call the delegate from any
    // apartment. A successful query adds a reference, hence the Release.
    ASSERT_EQ(delegate->QueryInterface(iid, reinterpret_cast<void**>(&other)), S_OK);
    other->Release();
  }
  ::IUnknown* none = nullptr;
  // The handler type of another event must be refused.
  EXPECT_EQ(delegate->QueryInterface(abi::IFrameInputNodeQuantumStartedHandler::kIid, reinterpret_cast<void**>(&none)),
            E_NOINTERFACE);

  EXPECT_EQ(delegate->Invoke(nullptr, nullptr), S_OK);
  EXPECT_EQ(calls.load(), 1);
  graphGate->Close();  // the graph stopped
  // A closed gate skips the callback but still reports success, so the caller sees no error for a
  // late event.
  EXPECT_EQ(delegate->Invoke(nullptr, nullptr), S_OK);
  EXPECT_EQ(calls.load(), 1);
  graphGate->Open();  // started again
  EXPECT_EQ(delegate->Invoke(nullptr, nullptr), S_OK);
  EXPECT_EQ(calls.load(), 2);
  // The graph's gate is open at this point, so it is Detach alone that keeps the count at 2.
  delegate->Detach();  // revoked
  EXPECT_EQ(delegate->Invoke(nullptr, nullptr), S_OK);
  EXPECT_EQ(calls.load(), 2);

  // The runtime may hold the delegate longer than we do; the callback (and what it holds)
  // goes with the last reference.
  ::IUnknown* runtimeHold = nullptr;
  // This second reference plays the part of the runtime's. After Reset the callback is still
  // alive, which also shows that Detach does not destroy it.
  ASSERT_EQ(delegate->QueryInterface(__uuidof(::IUnknown), reinterpret_cast<void**>(&runtimeHold)), S_OK);
  delegate.Reset();
  EXPECT_FALSE(watch.expired());
  runtimeHold->Release();
  EXPECT_TRUE(watch.expired());
}

TEST(WinRtHandlers, DetachWaitsForTheRunningCallback) {
  // The first promise reports that the callback is running, the second keeps it there until the
  // test lets go.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto delegate = platform::win32::GraphHandler::Create(
      [&](abi::IAudioGraph*, ::IInspectable*) {
        // A promise can be set once, so the delegate must be invoked exactly once in this test.
        entered.set_value();
        released.wait();
      },
      std::make_shared<HandlerGate>());
  std::thread graphThread([&] { delegate->Invoke(nullptr, nullptr); });
  // Without this wait Detach could run before the callback has started and return at once, proving
  // nothing.
  entered.get_future().wait();
  auto detaching = std::async(std::launch::async, [&] { delegate->Detach(); });
  // Still blocked after 100 ms means that Detach is waiting for the callback. Owners depend on
  // this: once Detach returns, they may destroy what the callback uses.
  EXPECT_EQ(detaching.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(detaching.wait_for(5s), std::future_status::ready);
  graphThread.join();
}

// ---------------------------------------------------------------- frames

// A runtime frame stand-in that counts the references held on it.
class FakeFrame final : public abi::IAudioFrame {
 public:
  // The first reference is the test's own, so 2 means that one wrapper holds the frame.
  std::atomic<long> refs{1};
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }
  // Refuses to lock, which lets the pool test see a failing HRESULT turned into a RuntimeError.
  HRESULT STDMETHODCALLTYPE LockBuffer(INT32, abi::IAudioBuffer**) override { return E_NOTIMPL; }
};

// Adopt takes over a reference without adding one. The AddRef before it supplies that reference,
// taking a fresh frame from 1 to 2; without it the ComPtr would give away the test's own.
ComPtr<abi::IAudioFrame> Hold(FakeFrame& frame) {
  frame.AddRef();
  return ComPtr<abi::IAudioFrame>::Adopt(&frame);
}

TEST(WinRtFrames, PoolReusesIdleFramesAndLetsGoOfRuntimeFrames) {
  FakeFrame a, b, c;
  // Declared after the fake frames, so it is destroyed before them and can still release what it
  // holds.
  platform::win32::Win32AudioFramePool pool;
  platform::win32::Win32AudioFrame* first = nullptr;
  {
    auto frame = pool.Acquire(Hold(a));
    // Kept for comparing addresses only; the frame goes back to the pool when the block ends.
    first = frame.get();
    EXPECT_EQ(frame->Native(), &a);
    EXPECT_EQ(a.refs.load(), 2);
  }
  auto again = pool.Acquire(Hold(b));  // the idle one, now on b; a is let go
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->Native(), &b);
  EXPECT_EQ(a.refs.load(), 1);
  auto other = pool.Acquire(Hold(c));  // the first is still held: a second frame
  EXPECT_NE(other.get(), first);
  EXPECT_EQ(pool.Size(), 2u);

  other.reset();
  pool.ReleaseRuntimeFrames();  // only idle frames let go
  // The wrapper on c was idle, so c drops from 2 to 1. The one on b is still in use and keeps its
  // reference until it is returned and the pool is asked again.
  EXPECT_EQ(c.refs.load(), 1);
  EXPECT_EQ(b.refs.load(), 2);
  EXPECT_THROW(again->LockBuffer(platform::audiograph::AudioBufferAccessMode::Write), RuntimeError);
  again.reset();
  pool.ReleaseRuntimeFrames();
  EXPECT_EQ(b.refs.load(), 1);
}

// ---------------------------------------------------------------- the system as this machine has it

TEST(WinRtSystem, ApartmentOfItsOwnOnABackendThread) {
  platform::win32::Win32AudioGraphSystem system;
  std::string error;
  // An apartment belongs to a thread, so both calls are made on one thread of its own and the
  // test's thread stays as it was. An exception leaving the thread function would end the process,
  // so its text is carried out and read after the join.
  std::thread backend([&] {
    try {
      system.InitializeApartment();
      system.UninitializeApartment();
    } catch (const RuntimeError& e) {
      error = e.message();
    }
  });
  backend.join();
  EXPECT_EQ(error, "");
}

// Where AudioGraph is missing (Wine) the reason names the class and its status, graph
// creation raises the class-not-registered error, and the registry builds no backend; where
// it exists the registry builds one.
TEST(WinRtSystem, MissingAudioGraphIsReportedNotCrashedOn) {
  platform::win32::Win32AudioGraphSystem system;
  const std::string reason = system.UnavailableReason();
  EXPECT_EQ(system.UnavailableReason(), reason);  // asked once, answered the same
  // The backend needs shared ownership of its system, so it gets an instance of its own.
  auto shared = std::make_shared<platform::win32::Win32AudioGraphSystem>();
  testing::internal::CaptureStdout();
  auto backend = CreateAudioGraphBackend("audiograph", shared, nullptr);
  const std::string log = testing::internal::GetCapturedStdout();
  // Where AudioGraph exists the test ends here; the rest describes a machine without it.
  if (reason.empty()) {
    EXPECT_NE(backend, nullptr);
    return;
  }
  EXPECT_NE(reason.find("Windows.Media.Audio.AudioGraph"), std::string::npos) << reason;
  EXPECT_NE(reason.find("(hr=0x80040154)"), std::string::npos) << reason;
  EXPECT_EQ(backend, nullptr);
  // The caller gets this short text, while the log line adds the class name and status.
  EXPECT_EQ(backend.whyNot, "AudioGraph is not available on this system");
  EXPECT_NE(log.find("WARN  AudioGraphBackend: AudioGraph is not available on this system: " + reason),
            std::string::npos)
      << log;

  // Creating a graph needs an initialised apartment, which is again set up and torn down on a
  // separate thread.
  std::thread backendThread([&] {
    system.InitializeApartment();
    platform::audiograph::AudioGraphSettings settings;
    try {
      system.CreateAsync(settings).get();
      ADD_FAILURE() << "graph created although AudioGraph is missing";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(static_cast<HRESULT>(e.code()), REGDB_E_CLASSNOTREG);
      // The message names the settings class, not the graph class: creation already stops at the
      // settings object.
      EXPECT_EQ(e.message(), "Windows.Media.Audio.AudioGraphSettings is not available: Class not registered");
    }
    // Reached after a RuntimeError as well, since the handler above does not rethrow, so the two
    // apartment calls stay paired.
    system.UninitializeApartment();
  });
  backendThread.join();
}

}  // namespace
