/*
 * Implements an auto-reset event that gives a signal to one consumer, either an armed sink or a
 * thread in Wait. An armed sink is used up by the Set that reaches it and has to be armed again
 * for the next. Two Sets with no consumer between them count as one.
 */
#include "platform/sim/SimEvent.h"

namespace platform::sim {

void SimEvent::Set() {
  SimEventSink* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sink_ != nullptr) {
      sink = sink_;
      sink_ = nullptr;
    } else {
      signalled_ = true;
    }
  }
  if (sink != nullptr) {
    // Called with the mutex released, so the sink can arm this event again from its callback
    // without deadlock.
    sink->OnEventSignalled(this);
  } else {
    cv_.notify_one();
  }
}

bool SimEvent::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool got = cv_.wait_for(lock, timeout, [this] { return signalled_; });
  if (got) signalled_ = false;
  return got;
}

bool SimEvent::Arm(SimEventSink* sink) {
  servedByQueue_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(mutex_);
  if (signalled_) {
    signalled_ = false;
    return true;
  }
  sink_ = sink;
  return false;
}

bool SimEvent::Disarm(SimEventSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  // False can mean that a Set has already taken the sink, with its callback running or still to
  // come.
  if (sink_ != sink) return false;
  sink_ = nullptr;
  return true;
}

void SimEvent::MarkDelivered() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  deliveredNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), std::memory_order_release);
}

void SimEvent::Restore() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  cv_.notify_one();
}

}  // namespace platform::sim
