#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

// One connection to a sound server: a threaded main loop (its thread is named
// "pulse-loop") and a context on it. Owned and driven by the backend thread; the
// callbacks below run on the loop thread with the loop lock held, and must not block.
// A connection never spawns a server: it reaches the one PULSE_SERVER or the
// runtime folder names, or fails.
class PulseConnection {
 public:
  struct Events {
    // A device or server change (facility and type bits) for the device at `index`.
    std::function<void(pa_subscription_event_type_t type, std::uint32_t index)> onSubscription;
    // The server went away or dropped us; called once per connection that had been ready.
    std::function<void()> onLost;
  };

  // Holds the loop lock for a scope (callbacks never run meanwhile).
  class Lock {
   public:
    explicit Lock(PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  static constexpr std::chrono::milliseconds kTimeout{3000};

  explicit PulseConnection(Events events);
  ~PulseConnection();  // disconnects, stops and frees the loop; call without the lock
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Connects (again, after a loss) unless connected; on failure `error` says why.
  // Call without the lock.
  // `timeout` bounds the wait for the server's answer.
  bool EnsureConnected(std::string* error, std::chrono::milliseconds timeout = kTimeout);
  // Lock held.
  bool Ready() const;
  pa_context* Context() const { return context_; }
  pa_threaded_mainloop* Loop() const { return loop_; }
  // The server's name and version, as its info reported them at connection.
  const std::string& ServerDescription() const { return serverDescription_; }

  // Lock held: waits until `done` is true, the connection is lost or `timeout` passes;
  // returns whether `done` became true.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout);
  // Lock held: waits for an operation to finish and releases it; false if it did not.
  bool Complete(pa_operation* operation, std::chrono::milliseconds timeout = kTimeout);
  // Lock held: wakes a waiter; for callbacks that deliver what it waits for.
  void Signal();

 private:
  static void OnContextState(pa_context* context, void* self);
  static void OnSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
  void DropContext();

  Events events_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool wasReady_ = false;  // loop lock
  std::string serverDescription_;
};
