/*
 * Forces a status or a delay on chosen calls, looked up by endpoint id and operation. While
 * nothing is injected, the atomic flag lets Check return without the lock or a lookup.
 */
#include "platform/sim/SimFault.h"

#include <thread>

namespace platform::sim {

void SimFaults::Inject(const std::string& endpointId, SimOp op, coreaudio::Status status, int times, int skip,
                       std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier entry for the same key together with its remaining counts.
  entries_[{endpointId, op}] = Entry{status, times, skip, delay};
  any_ = true;
}

void SimFaults::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  any_ = false;
}

coreaudio::Status SimFaults::Check(const std::string& endpointId, SimOp op) {
  if (!any_.load(std::memory_order_acquire)) return coreaudio::kOk;
  coreaudio::Status status = coreaudio::kOk;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(std::make_pair(endpointId, op));
    if (it == entries_.end()) return coreaudio::kOk;
    if (it->second.skip > 0) {
      --it->second.skip;
      return coreaudio::kOk;
    }
    status = it->second.status;
    delay = it->second.delay;
    // A count of 2 covers two calls and then removes the entry; a negative one is not decremented
    // and lasts until Clear.
    if (it->second.remaining > 0 && --it->second.remaining == 0) entries_.erase(it);
  }
  // Sleeps after unlocking, so a delayed call does not hold up checks on other threads.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return status;
}

}  // namespace platform::sim
