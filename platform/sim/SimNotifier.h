#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreaudio/NotificationClient.h"

namespace platform::sim {

// One endpoint notification as the world queues it.
struct SimNotification {
  enum class Kind { StateChanged, Added, Removed, DefaultChanged, PropertyChanged };
  Kind kind = Kind::StateChanged;
  std::string deviceId;
  std::uint32_t state = 0;
  coreaudio::Direction flow = coreaudio::Direction::Render;
  coreaudio::Role role = coreaudio::Role::Console;
  coreaudio::PropertyKey key;
};

// Delivers endpoint notifications to the registered clients, in order, on its own
// thread (as the platform's notification thread does).
class SimNotifier {
 public:
  SimNotifier() = default;
  ~SimNotifier();

  coreaudio::Status Register(coreaudio::NotificationClient* client);
  // Waits for a delivery in progress; must not be called from inside a notification.
  coreaudio::Status Unregister(coreaudio::NotificationClient* client);
  void Post(SimNotification notification);
  // Blocks until every notification posted so far has been delivered.
  void Flush();

 private:
  void Run();
  static void Deliver(coreaudio::NotificationClient* client, const SimNotification& n);

  std::mutex mutex_;  // queue and thread state
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::deque<SimNotification> queue_;
  bool delivering_ = false;
  bool stopping_ = false;
  std::thread thread_;

  std::mutex clientsMutex_;  // held during a delivery, so unregistering waits for it
  std::vector<coreaudio::NotificationClient*> clients_;
};

}  // namespace platform::sim
