#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "engine/EngineCommand.h"

// The engine's command queue with its wake (auto-reset) and stop (manual-reset)
// signals. Posters push; the engine thread waits, then pops until empty.
class CommandQueue {
 public:
  enum class Wake { Work, Stop };

  // Appends at the back and signals the wake event.
  void Push(std::shared_ptr<EngineCommand> command);

  // The front command, or empty when the queue is empty.
  std::shared_ptr<EngineCommand> Pop();

  // Blocks until woken or stopped. A wake is consumed (auto-reset); the stop signal
  // stays set once raised and wins over a pending wake, so nothing runs after Stop.
  Wake WaitForWake();

  void SignalStop();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<EngineCommand>> queue_;
  bool wake_ = false;
  bool stop_ = false;
};
