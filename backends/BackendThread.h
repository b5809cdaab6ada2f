#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// One unit of work for a backend thread. Shared between the caller, who waits on
// `done`, and the backend thread, which runs `work` and then signals `done`.
struct Command {
  std::function<void()> work;

  // Manual-reset completion signal.
  void SignalDone();
  bool WaitDone(std::chrono::milliseconds timeout);

  // Set by a caller that stopped waiting; read by work that must undo its effect then.
  // Both are decided under the command's mutex, so exactly one side sees the other's result.
  bool TryAbandon();        // caller side: true when the work had not finished yet
  // Worker side: false when the caller already gave up. Otherwise `publish` stores the
  // result while the command turns finished, both under the command's mutex, so a caller
  // whose wait ends at that moment gets the whole result, never a half-stored one.
  template <class Publish>
  bool FinishUnlessAbandoned(Publish&& publish) {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    if (abandoned_) return false;
    publish();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
};

// The one-thread-per-backend command pattern shared by every backend: callers queue a
// Command and wait for it at most `timeout` (5000 ms in production); the backend's own
// thread drains the queue. The thread body belongs to the backend (it sets up and tears
// down its platform objects) and uses WaitForWork / DrainCommands.
class BackendThread {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  explicit BackendThread(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~BackendThread();  // joins the thread if still running (after signalling stop)

  BackendThread(const BackendThread&) = delete;
  BackendThread& operator=(const BackendThread&) = delete;

  // Runs fn() on the backend thread and returns its result, or a default-constructed T
  // when the thread does not answer within the timeout (the command stays queued and
  // its result is discarded). When the caller gave up before fn finished, `onAbandoned`
  // runs on the backend thread with the discarded result.
  template <class T, class Fn>
  T RunOnBackendThread(Fn fn) {
    return RunOnBackendThread<T>(std::move(fn), [](T&) {});
  }

  template <class T, class Fn, class OnAbandoned>
  T RunOnBackendThread(Fn fn, OnAbandoned onAbandoned) {
    auto slot = std::make_shared<T>();
    auto command = std::make_shared<Command>();
    std::weak_ptr<Command> weak = command;
    command->work = [slot, weak, fn = std::move(fn), onAbandoned = std::move(onAbandoned)]() mutable {
      T value = fn();
      auto self = weak.lock();
      if (!self) {
        *slot = std::move(value);
        return;
      }
      if (!self->FinishUnlessAbandoned([&] { *slot = std::move(value); })) onAbandoned(value);
    };
    Enqueue(command);
    if (command->WaitDone(timeout_) || !command->TryAbandon()) return *slot;
    return T{};
  }

  // Queues work without waiting for it (used to hand a close from an audio thread to the
  // backend thread).
  void Post(std::function<void()> work);

  // Thread management, used by the owning backend. The thread carries `name` (at most
  // 15 characters are kept) so each backend's thread can be told apart.
  void Start(std::function<void()> body, std::string name = "backend");
  bool Running() const;
  bool IsCurrentThread() const;
  void RequestStop();   // sets the manual-reset stop signal; it stays set
  void Join();

  // Thread side: blocks until work arrives (true) or stop is requested (false).
  bool WaitForWork();
  // Runs every queued command in order; `runner` executes one command's work (so a
  // backend can guard it), and the command's completion is signalled afterwards.
  void DrainCommands(const std::function<void(const std::function<void()>&)>& runner);
  void DrainCommands();
  // Completes every queued command without running it.
  void DiscardCommands();

 private:
  void Enqueue(std::shared_ptr<Command> command);
  std::shared_ptr<Command> PopFront();

  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;  // queue mutex: the queue and the two signals
  std::condition_variable wakeCv_;
  std::deque<std::shared_ptr<Command>> queue_;
  bool wake_ = false;  // auto-reset
  bool stop_ = false;  // manual-reset
  std::thread thread_;
};
