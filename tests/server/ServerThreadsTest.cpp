// The server's threads: all named, all made at Start, and as many with a hundred
// connections and claim hand-overs as with none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/BackendFactory.h"
#include "engine/AudioEngine.h"
#include "server/TestWsClient.h"
#include "server/WsServer.h"

namespace {

// How many threads of this process carry each name, as the kernel reports them.
std::map<std::string, int> ThreadNameCounts() {
  std::map<std::string, int> counts;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) ++counts[name];
  }
  return counts;
}

std::map<std::string, int> Added(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  std::map<std::string, int> added;
  for (const auto& [name, count] : after) {
    const auto it = before.find(name);
    const int was = it == before.end() ? 0 : it->second;
    if (count != was) added[name] = count - was;
  }
  return added;
}

std::string Listing(const std::map<std::string, int>& counts) {
  std::string out;
  for (const auto& [name, count] : counts) out += "[" + name + "]x" + std::to_string(count) + " ";
  return out;
}

TEST(ServerThreadsTest, AFixedSetOfNamedThreadsServesEveryConnection) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer adds an unnamed thread of its own";
#endif
  AudioEngine engine(nullptr, MakeBackendFactory(), BuildBackendRegistry());
  engine.Start();
  // The engine's own threads (and the device world's) name themselves a moment after
  // they start; until then they carry the main thread's name.
  std::string mainName;
  std::getline(std::ifstream("/proc/self/comm"), mainName);
  auto beforeServer = ThreadNameCounts();
  for (int i = 0; i < 500 && beforeServer[mainName] > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    beforeServer = ThreadNameCounts();
  }
  WsServer server(0, engine);
  server.Start();
  const std::map<std::string, int> expected = {{"ws-io", 2}, {"ws-work", 4}, {"monitor", 1}};
  // A thread names itself a moment after it starts.
  std::map<std::string, int> started;
  for (int i = 0; i < 500 && started != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    started = Added(beforeServer, ThreadNameCounts());
  }
  EXPECT_EQ(started, expected) << Listing(started);

  // Pages come, claim from one another with their audio connections open, and go.
  const int port = server.BoundPort();
  std::vector<std::unique_ptr<TestWsClient>> clients;
  for (int i = 0; i < 40; ++i) {
    const std::string session = "p" + std::to_string(i);
    for (const char* path : {"/control.ws", "/audio.ws", "/sidetone.ws"}) {
      clients.push_back(std::make_unique<TestWsClient>(port, std::string(path) + "?session=" + session));
      ASSERT_TRUE(clients.back()->ok());
    }
  }
  for (int i = 0; i < 40; ++i) {
    auto reply = clients[3 * i]->Command({{"cmd", "open_audio"},
                                          {"id", i},
                                          {"sampleRate", 48000},
                                          {"playback", {{"deviceId", "no-such-device"}, {"channels", 2}}}});
    ASSERT_TRUE(reply);
  }
  const auto during = Added(beforeServer, ThreadNameCounts());
  EXPECT_EQ(during, expected) << Listing(during);
  clients.clear();
  server.Stop();
  engine.Stop();
}

}  // namespace
