/*
 * Carries work from calling threads to one backend thread through a mutex-guarded queue. Enqueue
 * stores a command and raises wake_, which releases the thread from WaitForWork to drain the
 * queue; each drained command is then signalled done, which releases its caller. A caller that
 * times out uses TryAbandon to settle whether it still gets the result.
 */
#include "backends/BackendThread.h"

#include "base/ThreadName.h"

void Command::SignalDone() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool Command::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

bool Command::TryAbandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  // finished_ is set before done_, so a wait can time out between the two; the result is already
  // stored then, and the caller takes it.
  if (finished_) return false;
  abandoned_ = true;
  return true;
}

BackendThread::BackendThread(std::chrono::milliseconds timeout) : timeout_(timeout) {}

BackendThread::~BackendThread() {
  RequestStop();
  if (thread_.joinable() && !IsCurrentThread()) thread_.join();
  // Reached on the backend thread itself, which cannot join itself; destroying a still joinable
  // std::thread would terminate the program.
  if (thread_.joinable()) thread_.detach();
}

void BackendThread::Enqueue(std::shared_ptr<Command> command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(command));
    wake_ = true;
  }
  wakeCv_.notify_all();
}

void BackendThread::Post(std::function<void()> work) {
  auto command = std::make_shared<Command>();
  command->work = std::move(work);
  Enqueue(std::move(command));
}

void BackendThread::Start(std::function<void()> body, std::string name) {
  thread_ = std::thread([body = std::move(body), name = std::move(name)] {
    SetCurrentThreadName(name.c_str());
    body();
  });
}

bool BackendThread::Running() const { return thread_.joinable(); }

bool BackendThread::IsCurrentThread() const {
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void BackendThread::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wakeCv_.notify_all();
}

void BackendThread::Join() {
  if (thread_.joinable()) thread_.join();
}

bool BackendThread::WaitForWork() {
  std::unique_lock<std::mutex> lock(mutex_);
  wakeCv_.wait(lock, [this] { return wake_ || stop_; });
  // The wake signal is looked at first, as a wait on {wake, stop} reports the first
  // signalled handle: work queued before the stop still runs once.
  if (wake_) {
    // One wake stands for everything queued so far, so the thread must drain the whole queue
    // before it waits again.
    wake_ = false;
    return true;
  }
  return false;
}

std::shared_ptr<Command> BackendThread::PopFront() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return nullptr;
  auto command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

void BackendThread::DrainCommands(const std::function<void(const std::function<void()>&)>& runner) {
  // The mutex is held only inside PopFront, so work may queue further commands, which this same
  // loop then runs.
  while (auto command = PopFront()) {
    if (command->work) runner(command->work);
    command->SignalDone();
  }
}

void BackendThread::DrainCommands() {
  DrainCommands([](const std::function<void()>& work) { work(); });
}

void BackendThread::DiscardCommands() {
  while (auto command = PopFront()) command->SignalDone();
}
