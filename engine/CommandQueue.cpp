/*
 * Guards the deque and both flags with one mutex and notifies only after releasing it, so a woken
 * thread need not block on that lock.
 */
#include "engine/CommandQueue.h"

#include <utility>

void CommandQueue::Push(std::shared_ptr<EngineCommand> command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(command));
    wake_ = true;
  }
  cv_.notify_all();
}

std::shared_ptr<EngineCommand> CommandQueue::Pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return nullptr;
  std::shared_ptr<EngineCommand> front = std::move(queue_.front());
  queue_.pop_front();
  return front;
}

CommandQueue::Wake CommandQueue::WaitForWake() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return wake_ || stop_; });
  if (stop_) return Wake::Stop;
  // One flag stands for several pushes: three commands may give a single Work, so the caller has
  // to pop until null before waiting again.
  wake_ = false;
  return Wake::Work;
}

void CommandQueue::SignalStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
}
