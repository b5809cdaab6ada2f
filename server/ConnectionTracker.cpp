#include "server/ConnectionTracker.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/MemoryTrim.h"

std::uint64_t ConnectionTracker::Add(const std::shared_ptr<Closable>& item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      const std::uint64_t id = nextId_++;
      items_.emplace(id, item);
      return id;
    }
  }
  item->Close();
  return 0;
}

void ConnectionTracker::Remove(std::uint64_t id) {
  bool trim = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.erase(id);
    peakItems_ = std::max(peakItems_, items_.size() + 1);
    // As a crowd of sockets goes (each time three quarters of it have gone, and once the
    // last has), what they held goes back to the system instead of staying with the
    // allocator for good.
    if (peakItems_ >= kTrimAfterPeak && items_.size() <= peakItems_ / 4) {
      trim = true;
      trimPending_ = true;
      peakItems_ = items_.size();
    } else if (trimPending_ && items_.empty()) {
      trim = true;
      trimPending_ = false;
    }
  }
  if (trim) ReturnFreeMemoryToSystem();
}

void ConnectionTracker::CloseAll() {
  std::vector<std::shared_ptr<Closable>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& [id, weak] : items_) {
      if (auto item = weak.lock()) live.push_back(std::move(item));
    }
  }
  // Closed outside the lock: closing only queues work and never calls back in here.
  for (auto& item : live) item->Close();
}

bool ConnectionTracker::TryReserveConnection() {
  bool warn = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_ < maxConnections_) {
      ++connections_;
      return true;
    }
    warn = !limitWarned_;
    limitWarned_ = true;
  }
  if (warn) {
    Log(LogLevel::Warn, "WsServer: connection limit of " + std::to_string(maxConnections_) +
                            " reached; refusing further upgrades with 503");
  }
  return false;
}

void ConnectionTracker::ReleaseConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connections_ > 0) --connections_;
  // One line per episode: the next refusal is logged again only once the count has
  // fallen well below the limit.
  if (connections_ <= maxConnections_ * 3 / 4) limitWarned_ = false;
}
