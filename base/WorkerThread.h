#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// A thread that runs queued closures in order: the engine's command thread and every
// backend's device thread. Callers either post work, or run it and wait for its result at
// most `timeout`; a caller that gives up abandons the task, which still runs later and
// hands its result to an abandon handler instead.
class WorkerThread {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  explicit WorkerThread(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~WorkerThread();  // signals stop and joins the thread if it still runs

  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs fn() on the worker and returns its result; nullopt when the worker did not finish
  // it within the time-out, or dropped it unrun (DiscardCommands). When the caller gave up
  // before fn finished, `onAbandoned` runs on the worker with the result nobody takes.
  template <class T, class Fn, class OnAbandoned>
  std::optional<T> TryRun(Fn fn, OnAbandoned onAbandoned) {
    auto slot = std::make_shared<std::optional<T>>();
    auto task = std::make_shared<Task>();
    std::weak_ptr<Task> weak = task;
    task->work = [slot, weak, fn = std::move(fn), onAbandoned = std::move(onAbandoned)]() mutable {
      T value = fn();
      auto self = weak.lock();
      if (!self) return;  // the caller is gone: nobody can look at the slot any more
      if (!self->FinishUnlessAbandoned([&] { *slot = std::move(value); })) onAbandoned(value);
    };
    Enqueue(task);
    if (task->WaitDone(timeout_) || !task->TryAbandon()) return std::move(*slot);
    return std::nullopt;
  }

  template <class T, class Fn>
  std::optional<T> TryRun(Fn fn) {
    return TryRun<T>(std::move(fn), [](T&) {});
  }

  // As TryRun, with a default-constructed T when there is no result.
  template <class T, class Fn, class OnAbandoned>
  T Run(Fn fn, OnAbandoned onAbandoned) {
    std::optional<T> result = TryRun<T>(std::move(fn), std::move(onAbandoned));
    return result ? std::move(*result) : T{};
  }

  template <class T, class Fn>
  T Run(Fn fn) {
    return Run<T>(std::move(fn), [](T&) {});
  }

  // Queues work without waiting for it.
  void Post(std::function<void()> work);
  // Wakes the thread without queuing anything: WaitForWork returns as if work had come.
  // Allocates nothing and holds the queue's lock only to set the signal, so an audio
  // thread may call it; the owner finds what it was woken for in its own state.
  void Nudge();

  // Starts the thread with its owner's body, named `name` (at most 15 characters are kept).
  // The body loops on WaitForWork and DrainCommands, with its own set-up and tear-down.
  void Start(std::function<void()> body, std::string name = "worker");
  bool Running() const;
  bool IsCurrentThread() const;
  void RequestStop();  // stays set once raised
  bool StopRequested();
  void Join();

  // Thread side: blocks until work arrives (true) or stop is requested (false). Work queued
  // before the stop still gets one pass.
  bool WaitForWork();
  // As WaitForWork, but gives up at `deadline`: for an owner that also keeps a schedule.
  enum class Wake { Work, Stop, Deadline };
  Wake WaitForWorkUntil(std::chrono::steady_clock::time_point deadline);
  // Runs every queued task in order; `runner` executes one task's work (so an owner can
  // guard it), and the task's completion is signalled afterwards.
  void DrainCommands(const std::function<void(const std::function<void()>&)>& runner);
  void DrainCommands();
  // Completes every queued task without running it.
  void DiscardCommands();

 private:
  // One queued unit of work, shared by the waiting caller and the worker.
  class Task {
   public:
    std::function<void()> work;

    void SignalDone();
    bool WaitDone(std::chrono::milliseconds timeout);
    // Caller side: true when the work had not finished, so its result is abandoned.
    bool TryAbandon();
    // Worker side: false when the caller already gave up. Otherwise `publish` stores the
    // result while the task turns finished, both under the task's mutex, so a caller whose
    // wait ends at that moment gets the whole result, never a half-stored one.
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

  void Enqueue(std::shared_ptr<Task> task);
  std::shared_ptr<Task> PopFront();

  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;  // the queue and the two signals
  std::condition_variable wakeCv_;
  std::deque<std::shared_ptr<Task>> queue_;
  bool wake_ = false;  // auto-reset
  bool stop_ = false;  // manual-reset
  std::thread thread_;
};
