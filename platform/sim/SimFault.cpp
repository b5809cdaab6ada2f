#include "platform/sim/SimFault.h"

namespace platform::sim {

void SimFaults::Inject(const std::string& endpointId, SimOp op, coreaudio::Status status, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[{endpointId, op}] = Entry{status, times};
  any_ = true;
}

void SimFaults::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  any_ = false;
}

coreaudio::Status SimFaults::Check(const std::string& endpointId, SimOp op) {
  if (!any_.load(std::memory_order_acquire)) return coreaudio::kOk;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(std::make_pair(endpointId, op));
  if (it == entries_.end()) return coreaudio::kOk;
  const coreaudio::Status status = it->second.status;
  if (it->second.remaining > 0 && --it->second.remaining == 0) entries_.erase(it);
  return status;
}

}  // namespace platform::sim
