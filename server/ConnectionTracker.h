#pragma once

#include <atomic>
#include <cstddef>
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

// Every live socket of the server, so Stop can end them all, and the count of upgraded
// connections against the server's connection limit.
class ConnectionTracker {
 public:
  explicit ConnectionTracker(std::size_t maxConnections) : maxConnections_(maxConnections) {}

  // Registers a socket; when the server is already stopping it is closed at once and 0
  // is returned.
  std::uint64_t Add(const std::shared_ptr<Closable>& item);
  void Remove(std::uint64_t id);
  // Closes everything registered now and everything registered later.
  void CloseAll();
  // Set by CloseAll: connections then drop what they have queued and start nothing new.
  bool Stopping() const { return stopping_.load(); }

  // Takes one place for an upgraded connection; false at the limit. The first refusal
  // after the count was well below the limit logs one WARN.
  bool TryReserveConnection();
  void ReleaseConnection();
  std::size_t MaxConnections() const { return maxConnections_; }

 private:
  static constexpr std::size_t kTrimAfterPeak = 64;

  const std::size_t maxConnections_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Closable>> items_;
  std::uint64_t nextId_ = 1;
  std::size_t peakItems_ = 0;  // most sockets at once since the memory was last trimmed
  bool trimPending_ = false;   // a crowd is going: trim once more when the last has gone
  std::atomic<bool> stopping_{false};
  std::size_t connections_ = 0;
  bool limitWarned_ = false;
};
