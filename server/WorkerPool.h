#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A fixed set of threads for the server's work that may block: an engine command's
// bounded wait, the playback writer's bounded back-pressure wait. Connections queue their
// steps here one at a time, so each connection's steps run in order while the number of
// threads stays the same however many connections there are.
class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the threads, each named `name`; throws std::system_error when one cannot be
  // made (the ones already made are joined first).
  void Start(std::size_t threads, const std::string& name);
  // Queues a job; false once the pool has been joined (the job is dropped then).
  bool Post(std::function<void()> job);
  // Waits at most `limit` until nothing is queued or running; true when that came.
  bool WaitIdle(std::chrono::milliseconds limit);
  // Runs what is still queued, then joins the threads. Later posts are refused.
  void Join();

 private:
  void Run(const std::string& name);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stop_ = false;
  bool joined_ = false;
  std::vector<std::thread> threads_;
};
