#include "server/LevelsMonitor.h"

#include <chrono>
#include <cstdint>

#include "base/ThreadName.h"
#include "engine/AudioEngine.h"
#include "server/ControlHub.h"
#include "server/Protocol.h"

void LevelsMonitor::Start() {
  thread_ = std::thread([this] { Run(); });
}

void LevelsMonitor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LevelsMonitor::Run() {
  SetCurrentThreadName("monitor");
  using clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(50);
  // An absolute schedule: a late tick is followed at once by the next until caught up.
  auto deadline = clock::now() + kTick;
  std::uint64_t tick = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (wake_.wait_until(lock, deadline, [this] { return stop_; })) return;
    lock.unlock();
    // The snapshot also resets the engine's accumulators, so it is taken every tick.
    nlohmann::json levels = LevelsJson(engine_.GetLevels());
    if (hub_.AnySubscription()) {
      levels["event"] = "levels";
      hub_.BroadcastTopic(ControlHub::Topic::Levels, levels);
      if (tick % 5 == 0 && hub_.AnySubscriber(ControlHub::Topic::DecoderStats)) {
        // An engine that did not answer in time has no statistics to send this round.
        const Result<DecoderStats> stats = engine_.GetDecoderStats();
        if (stats.ok()) {
          nlohmann::json event = DecoderStatsJson(stats.value());
          event["event"] = "decoder_stats";
          hub_.BroadcastTopic(ControlHub::Topic::DecoderStats, event);
        }
      }
    }
    lock.lock();
    ++tick;
    deadline += kTick;
  }
}
