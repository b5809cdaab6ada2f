// The engine's threads: command order and the reply time-out, event delivery,
// start-up from persisted state, shutdown.

#include <atomic>
#include <future>
#include <map>

#include "EngineFixture.h"
#include "engine/EventQueue.h"
#include "server/ControlCommands.h"
#include "server/ServerState.h"

namespace enginetest {
namespace {

// Splits at each newline and keeps empty lines in the middle, so "a\n\nb" gives "a", "" and "b". A
// trailing newline adds no empty last entry: for "a\n" the next start is 2, which is already the
// size of the text. Text after the last newline still counts as a line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The lines of captured output that contain `needle`, message part only.
std::vector<std::string> Messages(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(text)) {
    // Cutting from the first match drops whatever the logger put in front of it, so callers can
    // compare whole messages without knowing the prefix. Each line adds at most one entry, even if
    // the needle occurs in it twice.
    std::size_t at = line.find(needle);
    if (at != std::string::npos) found.push_back(line.substr(at));
  }
  return found;
}

// Blocks the scripted backend's Open until the test releases it.
class OpenGate {
 public:
  // The installed function captures `this`, so the gate object has to outlive any backend call
  // that may still use it. Operations other than "Open" return at once and are never held. The
  // hook is set and cleared under the world's mutex.
  explicit OpenGate(ScriptedWorld& world) : world_(world) {
    std::lock_guard<std::mutex> lock(world.mutex);
    world.gate = [this](const std::string& op) {
      if (op != "Open") return;
      std::unique_lock<std::mutex> lock(mutex_);
      entered_ = true;
      cv_.notify_all();
      // The predicate covers spurious wake-ups and also a release that came before the backend got
      // here. Neither flag is ever reset, so the gate works once: after Release, later opens pass
      // straight through.
      cv_.wait(lock, [this] { return released_; });
    };
  }
  // The order matters: an Open still waiting has to be let go first, or the thread inside it would
  // stay blocked on members that are about to be destroyed. Only then is the hook removed. Calling
  // Release a second time does no harm, since it just sets the flag again.
  ~OpenGate() {
    Release();
    std::lock_guard<std::mutex> lock(world_.mutex);
    world_.gate = nullptr;
  }
  // Returns once the backend is inside Open. Tests call it before posting the next command,
  // because starting the async call alone does not prove that the open has reached the engine yet.
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  ScriptedWorld& world_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Shows that commands run one at a time in the order posted. The open is held in the backend, the
// stats request has to stay unanswered for 300 ms, and after the release its reply has to describe
// the stream which that open created.
TEST_F(EngineTest, ACommandPostedBehindASlowOneAnswersAfterIt) {
  StartEngine();
  OpenGate gate(*world);
  // OpenAudio blocks its caller until the reply arrives, so it needs a thread of its own. The
  // explicit async policy matters for the stats call below too: a deferred future would make
  // wait_for report `deferred` instead of `timeout`.
  auto open = std::async(std::launch::async, [&] { return engine->OpenAudio(F32Request()); });
  gate.WaitEntered();
  auto stats = std::async(std::launch::async, [&] { return engine->GetPlaybackStats(); });
  EXPECT_EQ(stats.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  gate.Release();
  EXPECT_EQ(open.get().value("status", ""), "ok");
  // It ran after the open, not before.
  EXPECT_EQ(stats.get().value("open", false), true);
}

// The gate stays shut while two commands in a row run into the time-out: the open itself, then a
// get_state that is stuck behind it. This makes the test slow, as it really waits both of them
// out.
TEST_F(EngineTest, ACommandThatTakesTooLongTimesOutAndItsLateReplyIsDropped) {
  StartEngine();
  OpenGate gate(*world);
  testing::internal::CaptureStdout();
  auto open = std::async(std::launch::async, [&] { return engine->OpenAudio(F32Request()); });
  gate.WaitEntered();
  const auto start = std::chrono::steady_clock::now();
  // Returns although the backend is still held inside Open: the time-out frees the caller, not the
  // engine thread.
  const json timedOut = open.get();
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(timedOut, (json{{"status", "error"},
                            {"code", "ENGINE_TIMEOUT"},
                            {"message", "Audio engine did not respond in time."}}));
  // The clock starts only after Open was entered, which is later than the moment the command was
  // posted. The measured wait can therefore come out a little shorter than the time-out itself,
  // and the bound leaves room for that.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_FALSE(Messages(out, "WARN  AudioEngine: ENGINE_TIMEOUT: Audio engine did not respond in time.").empty());

  // get_state on the page's channel says so too, instead of an "ok" reply carrying the
  // error as its state.
  ServerState server(engine->Engine());
  // The engine thread is still blocked here, so this get_state times out as well. The reply has to
  // carry the error at the top level and still echo the request's "cmd" and "id", so that the page
  // can match it to its request.
  ControlCommands commands(server);
  EXPECT_EQ(json::parse(commands.HandleText(R"({"cmd":"get_state","id":4})", 1, "S")),
            (json{{"status", "error"},
                  {"code", "ENGINE_TIMEOUT"},
                  {"message", "Audio engine did not respond in time."},
                  {"cmd", "get_state"},
                  {"id", 4}}));

  // The open still runs once released; its reply goes nowhere, and the engine carries on.
  gate.Release();
  // This request queues behind the released open, so "open" being true proves that the abandoned
  // command did run. The stats and close replies also have to reach their own callers: a late
  // reply handed to the wrong one would fail one of these two checks.
  EXPECT_EQ(engine->GetPlaybackStats().value("open", false), true);
  EXPECT_EQ(engine->CloseAudio(), (json{{"status", "ok"}}));
}

TEST_F(EngineTest, EventsFromTheRenderThreadFollowTheOpenEventsInOrder) {
  StartEngine();
  // Removes what start-up recorded, so that the comparison below begins with the first event of
  // the open.
  recorder.Clear();
  ASSERT_EQ(engine->OpenAudio(F32Request("spk", 2, 0)).value("status", ""), "ok");
  // Prefill 0: the first period starts playing; every later period finds no audio.
  for (int i = 0; i < 7; ++i) RenderPeriod();
  // The sum follows the expected list: two events from the open, one "playing", three underruns,
  // one "buffering" for the resync and one "playing" after it, eight in all.
  ASSERT_TRUE(recorder.WaitForCount(2 + 1 + 3 + 1 + 1));
  std::vector<std::string> expected{"buffering", "state_changed", "playing",   "underrun",
                                    "underrun",  "underrun",      "buffering", "playing"};
  auto names = recorder.Names();
  // More events may have arrived by now, so only the first eight are compared. Taking the smaller
  // size keeps a short list from being padded with empty names, which would blur the failure
  // message.
  names.resize(std::min(names.size(), expected.size()));
  EXPECT_EQ(names, expected);
}

// Two threads emit 2000 events each while the sink is replaced midway. Nothing may be lost or
// delivered twice, and each thread's own order has to survive the change of sink. How the two
// threads interleave is left open.
TEST(EventQueueTest, DeliversEachThreadsEventsInOrderToExactlyOneSink) {
  EventQueue queue;
  std::mutex mutex;
  std::vector<json> first, second;
  // Atomic because the emitting thread reads it without taking the mutex. Both sinks have to
  // increase it: if the second did not, the throttle loop below would wait forever once the sinks
  // were exchanged.
  std::atomic<int> underrunsDelivered{0};
  queue.SetSink([&](const EngineEvent& event) {
    const json e = EventJson(event);
    std::lock_guard<std::mutex> lock(mutex);
    first.push_back(e);
    if (e.at("event") == "underrun") underrunsDelivered.fetch_add(1);
  });
  queue.Start();
  constexpr int kPerThread = 2000;
  std::thread realtime([&] {
    // Like a render thread, it stays within the fixed slots: a burst, then it lets the
    // event thread catch up (beyond the slots events are dropped; tested below).
    for (int i = 1; i <= kPerThread; ++i) {
      queue.EmitUnderrun(static_cast<std::uint64_t>(i), 7);
      if (i % 64 == 0) {
        // After this wait at most half of the slots are outstanding, and up to 64 more events are
        // emitted before the next check. The burst therefore fits as long as half of
        // kRealtimeSlots is at least 64, which is worth checking if either number changes.
        while (i - underrunsDelivered.load() > static_cast<int>(EventQueue::kRealtimeSlots) / 2) {
          std::this_thread::yield();
        }
      }
    }
  });
  std::thread other([&] {
    for (int i = 1; i <= kPerThread; ++i) queue.Emit(BufferingEvent{std::to_string(i)});
  });
  // Gives the first sink a chance to receive something before the exchange. The checks do not
  // depend on where the exchange falls, and they hold even if one of the two lists stays empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  queue.SetSink([&](const EngineEvent& event) {
    const json e = EventJson(event);
    std::lock_guard<std::mutex> lock(mutex);
    second.push_back(e);
    if (e.at("event") == "underrun") underrunsDelivered.fetch_add(1);
  });
  // Both emitters have to finish before Stop, so that every event is already queued when the final
  // delivery begins.
  realtime.join();
  other.join();
  queue.Stop();  // still delivers what was queued

  // Placing the first sink's events before the second's gives the true order only if the old sink
  // receives nothing once the new one is in use. An overlap would show up below as a number out of
  // sequence.
  std::vector<json> all = first;
  all.insert(all.end(), second.begin(), second.end());
  ASSERT_EQ(all.size(), 2u * kPerThread);
  // Each thread is followed by its own counter, so underrun 1, buffering "1", underrun 2 passes,
  // while underrun 1 followed by underrun 3 fails.
  std::uint64_t lastCount = 0;
  int lastN = 0;
  for (const json& e : all) {
    if (e.at("event") == "underrun") {
      EXPECT_EQ(e, (json{{"event", "underrun"}, {"count", lastCount + 1}, {"atMs", 7}}));
      lastCount = e.at("count").get<std::uint64_t>();
    } else {
      EXPECT_EQ(std::stoi(e.at("reason").get<std::string>()), lastN + 1);
      lastN = std::stoi(e.at("reason").get<std::string>());
    }
  }
}

// The real-time emits never grow the queue: with the event thread held up by a slow sink,
// what does not fit in the fixed slots is dropped and counted, the event thread says so
// in one log line, and what was kept arrives in order, other threads' events included.
TEST(EventQueueTest, RealtimeEventsBeyondTheFixedSlotsAreDroppedCountedAndLoggedOnce) {
  EventQueue queue;
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<json> seen;
  std::atomic<std::size_t> delivered{0};
  // Needs no lock or atomic, as only the sink touches it. `seen` is likewise read by the test only
  // after Stop.
  bool first = true;
  queue.SetSink([&](const EngineEvent& event) {
    const json e = EventJson(event);
    if (first) {
      first = false;
      holding.set_value();
      released.wait();
    }
    seen.push_back(e);
    delivered.fetch_add(1);
  });
  testing::internal::CaptureStdout();
  queue.Start();
  queue.Emit(BufferingEvent{"held"});  // the sink holds the event thread on this one
  // Waits until the sink really holds the event thread. Without this the thread could empty slots
  // during the burst, and the number of dropped events would no longer be exact.
  holding.get_future().wait();

  constexpr std::size_t kExtra = 10;
  constexpr std::size_t kEmitted = EventQueue::kRealtimeSlots + kExtra;
  // The first kRealtimeSlots underruns fill the slots and the last 10 are dropped, so the newest
  // events are lost and not the oldest. The held event takes up none of the slots.
  for (std::size_t i = 1; i <= kEmitted; ++i) queue.EmitUnderrun(i, 5);
  queue.Emit(AudioClosedEvent{"test", std::nullopt});  // other threads' events still go in
  EXPECT_EQ(queue.DroppedRealtimeEvents(), kExtra);
  release.set_value();
  // Once the backlog is delivered, a later real-time event fits again and adds no line.
  const auto start = std::chrono::steady_clock::now();
  // The backlog is the held event, one underrun for each slot and the audio_closed event, hence
  // slots + 2. The deadline turns a stalled queue into a failed test instead of a hang. Emitting
  // "playing" before the slots are free could drop it too and raise the count to 11.
  while (delivered.load() < EventQueue::kRealtimeSlots + 2 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  queue.EmitPlaying();
  queue.Stop();
  const std::string out = testing::internal::GetCapturedStdout();

  std::size_t lines = 0;
  for (std::size_t at = out.find("dropped real-time events"); at != std::string::npos;
       at = out.find("dropped real-time events", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_NE(out.find("WARN  AudioEngine: event queue full; dropped real-time events (10 so far)"), std::string::npos)
      << out;
  std::vector<json> expected{json{{"event", "buffering"}, {"reason", "held"}}};
  for (std::size_t i = 1; i <= EventQueue::kRealtimeSlots; ++i) {
    expected.push_back(json{{"event", "underrun"}, {"count", i}, {"atMs", 5}});
  }
  expected.push_back(json{{"event", "audio_closed"}, {"reason", "test"}});
  expected.push_back(json{{"event", "playing"}});
  EXPECT_EQ(seen, expected);
  // Still 10, so the late "playing" event found a free slot.
  EXPECT_EQ(queue.DroppedRealtimeEvents(), kExtra);
}

// The first queue takes an event and stops with no sink at all. The second shows that an ordinary
// and a real-time event arrive in the order they were emitted, and that the resync variant
// supplies its own reason text.
TEST(EventQueueTest, DropsEventsWhileNoSinkIsInstalled) {
  EventQueue queue;
  queue.Start();
  queue.EmitPlaying();
  queue.Stop();
  std::vector<json> seen;
  EventQueue later;
  later.SetSink([&](const EngineEvent& event) { seen.push_back(EventJson(event)); });
  later.Start();
  later.Emit(AudioClosedEvent{"test", std::nullopt});
  later.EmitBufferingResync();
  later.Stop();
  EXPECT_EQ(seen, (std::vector<json>{json{{"event", "audio_closed"}, {"reason", "test"}},
                                     json{{"event", "buffering"}, {"reason", "underrun_resync"}}}));
}

// One start-up scenario. `name` becomes the test's suffix, so it has to be unique and made of
// characters valid in a test name. `expectedLines` is the full list of engine messages in order,
// and an empty `expectedBackend` means that start-up ends with no backend.
struct FallbackCase {
  const char* name;
  const char* persisted;  // nullptr: no state store
  std::set<std::string> buildable;
  std::vector<std::string> expectedLines;
  std::string expectedBackend;
  std::map<std::string, std::string> unavailableReasons = {};
};

class StartFallbackTest : public EngineTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(StartFallbackTest, LogsTheSwitchSequence) {
  const FallbackCase& c = GetParam();
  // The world has to be prepared before StartEngine, because the backends are constructed during
  // start-up.
  world->buildable = c.buildable;
  world->unavailableReasons = c.unavailableReasons;
  if (c.persisted != nullptr) dir.WriteState(json{{"lastBackendId", c.persisted}});
  testing::internal::CaptureStdout();
  StartEngine(c.persisted != nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  // The whole list is compared, so an additional engine message fails the test just as a missing
  // one does.
  EXPECT_EQ(Messages(out, "AudioEngine: "), c.expectedLines);
  EXPECT_EQ(engine->ListAudioBackends().at("current"), c.expectedBackend);
  // A fallback that works is expected and only warned about; losing every backend is an error.
  EXPECT_EQ(out.find("] ERROR ") != std::string::npos, c.expectedBackend.empty()) << out;
}

// With no backend there are no devices to resolve, so both directions are null, while the sample
// rate and jitter buffer still show their defaults. Two of the cases below end this way.
const std::string kStartupNoBackend =
    R"(AudioEngine: startup state -- {"adaptiveJitterBuffer":null,"backend":"","capture":null,"jitterBufferMs":40,"playback":null,"sampleRate":48000})";

// The fallback is wasapi_exclusive alone: in the third case wasapi_shared could be built but is
// never tried. When the persisted backend is itself wasapi_exclusive, only one switch is logged. A
// known reason is added to the "could not be constructed" line and replaces the "driver
// uninstalled/unavailable?" guess.
INSTANTIATE_TEST_SUITE_P(
    Engine, StartFallbackTest,
    ::testing::Values(
        FallbackCase{
            "UnbuildablePersistedFallsBack",
            "bogus",
            {"wasapi_exclusive"},
            {"AudioEngine: switching backend '(none)' -> 'bogus'",
             "AudioEngine: backend 'bogus' could not be constructed; staying on '(none)'",
             "AudioEngine: failed to construct persisted backend 'bogus' (driver uninstalled/unavailable?); "
             "falling back to wasapi_exclusive",
             "AudioEngine: switching backend '(none)' -> 'wasapi_exclusive'",
             "AudioEngine: backend 'wasapi_exclusive' is now active",
             R"(AudioEngine: startup state -- {"adaptiveJitterBuffer":null,"backend":"wasapi_exclusive","capture":{"deviceId":"mic"},"jitterBufferMs":40,"playback":{"deviceId":"spk"},"sampleRate":48000})"},
            "wasapi_exclusive"},
        FallbackCase{"PersistedExclusiveIsNotTriedTwice",
                     "wasapi_exclusive",
                     {},
                     {"AudioEngine: switching backend '(none)' -> 'wasapi_exclusive'",
                      "AudioEngine: backend 'wasapi_exclusive' could not be constructed; staying on '(none)'",
                      "AudioEngine: failed to construct persisted backend 'wasapi_exclusive' (driver "
                      "uninstalled/unavailable?); falling back to wasapi_exclusive",
                      "AudioEngine: failed to construct fallback backend 'wasapi_exclusive'", kStartupNoBackend},
                     ""},
        FallbackCase{"NoStoreStartsOnAudioGraphAndBothFail",
                     nullptr,
                     {"wasapi_shared"},
                     {"AudioEngine: switching backend '(none)' -> 'audiograph'",
                      "AudioEngine: backend 'audiograph' could not be constructed; staying on '(none)'",
                      "AudioEngine: failed to construct persisted backend 'audiograph' (driver "
                      "uninstalled/unavailable?); falling back to wasapi_exclusive",
                      "AudioEngine: switching backend '(none)' -> 'wasapi_exclusive'",
                      "AudioEngine: backend 'wasapi_exclusive' could not be constructed; staying on '(none)'",
                      "AudioEngine: failed to construct fallback backend 'wasapi_exclusive'", kStartupNoBackend},
                     ""},
        FallbackCase{
            "MissingAudioGraphFallsBackSayingWhy",
            nullptr,
            {"wasapi_exclusive"},
            {"AudioEngine: switching backend '(none)' -> 'audiograph'",
             "AudioEngine: backend 'audiograph' could not be constructed (AudioGraph is not available on "
             "this system); staying on '(none)'",
             "AudioEngine: failed to construct persisted backend 'audiograph' (AudioGraph is not available "
             "on this system); falling back to wasapi_exclusive",
             "AudioEngine: switching backend '(none)' -> 'wasapi_exclusive'",
             "AudioEngine: backend 'wasapi_exclusive' is now active",
             R"(AudioEngine: startup state -- {"adaptiveJitterBuffer":null,"backend":"wasapi_exclusive","capture":{"deviceId":"mic"},"jitterBufferMs":40,"playback":{"deviceId":"spk"},"sampleRate":48000})"},
            "wasapi_exclusive",
            {{"audiograph", "AudioGraph is not available on this system"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, StartRestoresPersistedSettings) {
  // Selections are normalised; a selection without a string deviceId is dropped.
  world->captureDevices.push_back(testsupport::Device("usbmic", "USB Mic", false, "capture"));
  // Three values change on the way in: the long playback path is reduced to "hp", the adaptive
  // setting gains the minMs of 20 it lacks, and the numeric capture id is discarded, so capture
  // falls back to the default "mic".
  dir.WriteState(json{{"lastBackendId", "wasapi_shared"},
                      {"lastSampleRate", 44100},
                      {"lastJitterBufferMs", 80},
                      {"lastAdaptiveJitterBuffer", {{"maxMs", 300}}},
                      {"lastPlayback", {{"deviceId", "\\\\?\\SWD#MMDEVAPI#hp#{guid}"}, {"channels", 1}}},
                      {"lastCapture", {{"deviceId", 5}}}});
  StartEngine();
  EXPECT_EQ(engine->GetState(), (json{{"backend", "wasapi_shared"},
                                      {"sampleRate", 44100},
                                      {"jitterBufferMs", 80},
                                      {"adaptiveJitterBuffer", {{"minMs", 20}, {"maxMs", 300}}},
                                      {"playback", {{"deviceId", "hp"}, {"channels", 1}}},
                                      {"capture", {{"deviceId", "mic"}}}}));
}

TEST_F(EngineTest, ListsBackendsAndDevices) {
  world->buildable = {};
  StartEngine();
  EXPECT_EQ(engine->ListAudioDevices(),
            (json{{"status", "error"}, {"code", "INTERNAL_ERROR"}, {"message", "No audio backend selected."}}));
  // The list names all four backends even though none can be built here; only "current" reflects
  // what is running.
  json backends = engine->ListAudioBackends();
  EXPECT_EQ(backends.at("current"), "");
  EXPECT_EQ(backends.at("backends").size(), 4u);
  EXPECT_EQ(backends.at("backends")[3], (json{{"id", "audiograph"}, {"name", "Windows AudioGraph (Low Latency)"}}));
  EXPECT_EQ(engine->GetState().at("playback"), nullptr);

  world->buildable = {"wasapi_shared"};
  world->captureDevices.clear();
  ASSERT_EQ(engine->SelectBackend("wasapi_shared"), (json{{"status", "ok"}, {"backend", "wasapi_shared"}}));
  EXPECT_EQ(engine->ListAudioDevices(),
            (json{{"status", "ok"},
                  {"devices",
                   {{{"deviceId", "spk"}, {"name", "Speakers"}, {"isDefault", true}, {"direction", "render"}},
                    {{"deviceId", "hp"}, {"name", "Headphones"}, {"isDefault", false}, {"direction", "render"}}}}}));
  // No capture device listed: nothing resolves for capture.
  EXPECT_EQ(engine->GetState().at("capture"), nullptr);
}

TEST_F(EngineTest, StopClosesTheStreamBeforeTheBackendIsDisabled) {
  StartEngine();
  ASSERT_EQ(OpenAndSettle(F32Request()).value("status", ""), "ok");
  testing::internal::CaptureStdout();
  engine->Stop();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::size_t close = out.find("AudioEngine: closing audio stream on backend 'audiograph' (reason=shutdown)");
  const std::size_t disabled = out.find("ScriptedBackend[audiograph]: disabled");
  // A missing message would be npos, the largest value, and would satisfy the "less than" check
  // below. Both have to be found first.
  ASSERT_NE(close, std::string::npos);
  ASSERT_NE(disabled, std::string::npos);
  EXPECT_LT(close, disabled);
  // The engine closed the stream itself; the backend had nothing left to shut down.
  EXPECT_EQ(out.find("closing (reason=shutdown)"), std::string::npos);
  auto calls = Calls();
  EXPECT_EQ(calls.back(), "audiograph:Disable");
}

}  // namespace
}  // namespace enginetest
