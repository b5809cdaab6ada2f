/*
 * Callers put tasks on a mutex-guarded queue and raise a wake signal; the thread's body waits for
 * that signal, then pops and runs the tasks. Each task has its own mutex and flags, through which
 * the worker reports completion and a waiting caller can give up. Start has to run before queued
 * work can be executed.
 */
#include "base/WorkerThread.h"

#include "base/ThreadName.h"

void WorkerThread::Task::SignalDone() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool WorkerThread::Task::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

bool WorkerThread::Task::TryAbandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The work sets finished_ before the drain loop sets done_, so a wait can time out between the
  // two. The caller then gets false here and takes the stored result.
  if (finished_) return false;
  abandoned_ = true;
  return true;
}

WorkerThread::WorkerThread(std::chrono::milliseconds timeout) : timeout_(timeout) {}

WorkerThread::~WorkerThread() {
  RequestStop();
  if (thread_.joinable() && !IsCurrentThread()) thread_.join();
  // Still joinable only when the worker itself runs this destructor: a thread cannot join itself,
  // and destroying a joinable std::thread calls std::terminate.
  if (thread_.joinable()) thread_.detach();
}

void WorkerThread::Enqueue(std::shared_ptr<Task> command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(command));
    wake_ = true;
  }
  wakeCv_.notify_all();
}

void WorkerThread::Post(std::function<void()> work) {
  auto command = std::make_shared<Task>();
  command->work = std::move(work);
  Enqueue(std::move(command));
}

void WorkerThread::Nudge() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = true;
  }
  wakeCv_.notify_all();
}

void WorkerThread::Start(std::function<void()> body, std::string name) {
  // An earlier thread must be joined first, as assigning over a joinable std::thread terminates
  // the process.
  thread_ = std::thread([body = std::move(body), name = std::move(name)] {
    SetCurrentThreadName(name.c_str());
    body();
  });
}

// Stays true after the body has returned, until Join.
bool WorkerThread::Running() const { return thread_.joinable(); }

bool WorkerThread::IsCurrentThread() const {
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void WorkerThread::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wakeCv_.notify_all();
}

bool WorkerThread::StopRequested() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void WorkerThread::Join() {
  if (thread_.joinable()) thread_.join();
}

bool WorkerThread::WaitForWork() {
  std::unique_lock<std::mutex> lock(mutex_);
  wakeCv_.wait(lock, [this] { return wake_ || stop_; });
  // The wake signal is looked at first, as a wait on {wake, stop} reports the first
  // signalled handle: work queued before the stop still runs once.
  if (wake_) {
    // Signals do not add up: three Enqueue calls before the thread wakes give one true, so the
    // owner must drain the whole queue each time.
    wake_ = false;
    return true;
  }
  return false;
}

WorkerThread::Wake WorkerThread::WaitForWorkUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked once more at the deadline, so a signal already raised wins over
  // Wake::Deadline.
  if (!wakeCv_.wait_until(lock, deadline, [this] { return wake_ || stop_; })) return Wake::Deadline;
  if (wake_) {
    wake_ = false;
    return Wake::Work;
  }
  return Wake::Stop;
}

std::shared_ptr<WorkerThread::Task> WorkerThread::PopFront() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return nullptr;
  auto command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

void WorkerThread::DrainCommands(const std::function<void(const std::function<void()>&)>& runner) {
  // PopFront has released the queue's lock by the time the work runs, so a task may Post another,
  // which this same loop picks up.
  while (auto command = PopFront()) {
    if (command->work) runner(command->work);
    command->SignalDone();
  }
}

void WorkerThread::DrainCommands() {
  DrainCommands([](const std::function<void()>& work) { work(); });
}

// A caller blocked in TryRun wakes at once and finds its slot empty, hence nullopt without waiting
// out the time-out.
void WorkerThread::DiscardCommands() {
  while (auto command = PopFront()) command->SignalDone();
}
