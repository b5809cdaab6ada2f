#include "server/ConnectionTracker.h"

#include <vector>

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
  std::lock_guard<std::mutex> lock(mutex_);
  items_.erase(id);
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

void ConnectionTracker::WorkerStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++workers_;
}

void ConnectionTracker::WorkerEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--workers_ == 0) workersDone_.notify_all();
}

void ConnectionTracker::WaitForWorkers() {
  std::unique_lock<std::mutex> lock(mutex_);
  workersDone_.wait(lock, [this] { return workers_ == 0; });
}
