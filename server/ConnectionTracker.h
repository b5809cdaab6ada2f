#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

// Something the server can end from any thread: a socket still in its HTTP request, or
// an upgraded connection.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;
};

// Every live socket of the server, so Stop can end them all, and the count of
// connection worker threads, which use the server's state until they finish.
class ConnectionTracker {
 public:
  // Registers a socket; when the server is already stopping it is closed at once and 0
  // is returned.
  std::uint64_t Add(const std::shared_ptr<Closable>& item);
  void Remove(std::uint64_t id);
  // Closes everything registered now and everything registered later.
  void CloseAll();

  void WorkerStarted();
  void WorkerEnded();
  void WaitForWorkers();

 private:
  std::mutex mutex_;
  std::condition_variable workersDone_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Closable>> items_;
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
  int workers_ = 0;
};
