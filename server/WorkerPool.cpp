/*
 * Runs queued jobs on a set of threads, taking the oldest first. Post wakes one thread, and Run
 * takes a job out under the mutex but runs it unlocked. idle_ is signalled when the queue is empty
 * and running_ is zero. Join lets the workers drain the queue before it starts refusing posts.
 */
#include "server/WorkerPool.h"

#include <exception>

#include "base/Log.h"
#include "base/ThreadName.h"

void WorkerPool::Start(std::size_t threads, const std::string& name) {
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      std::thread thread([this, name] { Run(name); });
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.push_back(std::move(thread));
    }
  } catch (...) {
    Join();
    throw;
  }
}

bool WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (joined_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

bool WorkerPool::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return jobs_.empty() && running_ == 0; });
}

void WorkerPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // Swapping the threads out lets Join wait without the mutex the workers need, and a second
    // call, such as the destructor's, finds none to join.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  joined_ = true;
  jobs_.clear();
  idle_.notify_all();
}

void WorkerPool::Run(const std::string& name) {
  SetCurrentThreadName(name.c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and everything queued has run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Counted before unlocking, so WaitIdle cannot take an empty queue for idle while this job
    // runs.
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      Log(LogLevel::Warn, std::string("WsServer: worker job failed: ") + e.what());
    }
    job = nullptr;  // what it holds goes before the pool counts it done
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) idle_.notify_all();
  }
}
