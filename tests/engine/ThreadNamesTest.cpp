// Every thread the engine starts, down to the virtual device world's, carries its own
// name, so a thread listing (top -H, gdb, /proc) tells them apart. The names are read
// back from the kernel, as those tools see them.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EngineFixture.h"
#include "platform/sim/DefaultWorld.h"

namespace enginetest {
namespace {

// The name of every thread of this process, as the kernel reports it.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    // A thread that ended between the listing and the read has no comm left to read.
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> Without(std::vector<std::string> names, const std::vector<std::string>& removed) {
  for (const std::string& name : removed) {
    auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) names.erase(it);
  }
  return names;
}

std::string Listing(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += "[" + name + "] ";
  return out;
}

// Polls the thread names until `problem` finds none (returns "") or a few seconds pass
// (returns the last problem). A thread names itself as it begins to run, a moment after
// the call that started it returned, and until then carries its creator's name.
template <class Problem>
std::string ProblemWithThreads(Problem problem) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const std::vector<std::string> names = ThreadNames();
    std::string found = problem(names);
    if (found.empty()) return {};
    if (std::chrono::steady_clock::now() > deadline) return found + " in " + Listing(names);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The production wiring: the real registry and factory over the process's virtual world.
TEST(ThreadNamesTest, EngineBackendAndDeviceThreadsAreNamed) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime starts a helper thread of its own during the run, which
  // carries the creator's name; the normal and ASan builds run this check.
  GTEST_SKIP() << "ThreadSanitizer adds an unnamed thread of its own";
#endif
  const std::vector<std::string> before = ThreadNames();
  // A thread nobody names keeps the name of the thread that started it, so each name
  // below must belong to exactly as many new threads as expected: an unnamed thread
  // started by the engine thread would show up as a second "engine-cmd".
  auto newThreadsAre = [&before](std::vector<std::pair<std::string, long>> counts) {
    return [&before, counts](const std::vector<std::string>& names) -> std::string {
      const std::vector<std::string> added = Without(names, before);
      for (const auto& [name, count] : counts) {
        const long seen = std::count(added.begin(), added.end(), name);
        if (seen != count)
          return std::to_string(seen) + " new threads named [" + name + "], not " + std::to_string(count);
      }
      return {};
    };
  };

  testsupport::WireEngine engine(nullptr, MakeBackendFactory(), BuildBackendRegistry());
  engine.Start();

  // Each backend's thread, as the engine switches to it (the engine starts on "audiograph").
  const struct {
    const char* backendId;
    const char* threadName;
  } kBackends[] = {
      {"audiograph", "audiograph"},
      {"wasapi_exclusive", "wasapi-excl"},
      {"wasapi_shared_lowlatency", "wasapi-lowlat"},
      {"wasapi_shared", "wasapi-shared"},
  };
  for (const auto& backend : kBackends) {
    ASSERT_EQ(engine.SelectBackend(backend.backendId).value("status", ""), "ok") << backend.backendId;
    EXPECT_EQ(ProblemWithThreads(newThreadsAre({{"engine-cmd", 1}, {"engine-events", 1}, {backend.threadName, 1}})), "")
        << backend.backendId;
  }

  // An Opus stream adds the decoder and a device clock per open endpoint (the speakers and
  // the microphone), and runs on the world's work queue.
  StreamRequest request = F32Request(platform::sim::kSpeakersId, 2, 40);
  request.codec = Codec::Opus;
  request.captureDeviceId = platform::sim::kMicrophoneId;
  ASSERT_EQ(engine.OpenAudio(request).value("status", ""), "ok");
  EXPECT_EQ(ProblemWithThreads(newThreadsAre(
                {{"engine-cmd", 1}, {"engine-events", 1}, {"wasapi-shared", 1}, {"opus-decode", 1}, {"sim-clock", 2}})),
            "");
  // The work queue's threads may have been started by an earlier test on the same world.
  EXPECT_EQ(ProblemWithThreads([](const std::vector<std::string>& names) -> std::string {
              return std::count(names.begin(), names.end(), "sim-workq") > 0 ? "" : "no [sim-workq]";
            }),
            "");
  // And no new thread carries a name outside the list.
  const std::vector<std::string> known = {"engine-cmd", "engine-events", "wasapi-shared", "opus-decode",
                                          "sim-clock",  "sim-workq",     "sim-notify"};
  EXPECT_EQ(ProblemWithThreads([&](const std::vector<std::string>& names) -> std::string {
              for (const std::string& name : Without(names, before)) {
                if (std::find(known.begin(), known.end(), name) == known.end()) return "new thread [" + name + "]";
              }
              return {};
            }),
            "");

  engine.CloseAudio();
  engine.Stop();
}

}  // namespace
}  // namespace enginetest
