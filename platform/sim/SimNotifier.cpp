/*
 * Delivers device notifications to registered clients from one background thread, in the order
 * they were posted. Post queues an entry and starts the thread on first use, Run hands entries out
 * one at a time, and Flush waits for both queue and delivery to finish. One mutex guards the queue
 * and flags, another the client list. The second is held throughout a delivery, so a client must
 * not register or unregister from its callback.
 */
#include "platform/sim/SimNotifier.h"

#include <algorithm>

#include "base/ThreadName.h"
#include "platform/sim/SimApartment.h"

namespace platform::sim {

using namespace coreaudio;

SimNotifier::~SimNotifier() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

Status SimNotifier::Register(NotificationClient* client) {
  if (client == nullptr) return kPointer;
  std::lock_guard<std::mutex> lock(clientsMutex_);
  // A second entry for one client would double its callbacks, and a single Unregister would leave
  // one behind.
  if (std::find(clients_.begin(), clients_.end(), client) != clients_.end()) return kInvalidArg;
  clients_.push_back(client);
  return kOk;
}

Status SimNotifier::Unregister(NotificationClient* client) {
  // Blocks while a delivery is in progress, so after a successful return the client gets no
  // further calls.
  std::lock_guard<std::mutex> lock(clientsMutex_);
  auto it = std::find(clients_.begin(), clients_.end(), client);
  if (it == clients_.end()) return kNotFound;
  clients_.erase(it);
  return kOk;
}

void SimNotifier::Post(SimNotification notification) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(notification));
    // Started under the lock, so two threads posting at once cannot both create it.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  cv_.notify_all();
}

void SimNotifier::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough, because the last entry leaves it before the clients are called.
  // A callback must not call Flush, since its own delivery would still be pending.
  idleCv_.wait(lock, [this] { return stopping_ || (queue_.empty() && !delivering_); });
}

void SimNotifier::Deliver(NotificationClient* client, const SimNotification& n) {
  switch (n.kind) {
    case SimNotification::Kind::StateChanged:
      client->OnDeviceStateChanged(n.deviceId, n.state);
      break;
    case SimNotification::Kind::Added:
      client->OnDeviceAdded(n.deviceId);
      break;
    case SimNotification::Kind::Removed:
      client->OnDeviceRemoved(n.deviceId);
      break;
    case SimNotification::Kind::DefaultChanged:
      client->OnDefaultDeviceChanged(n.flow, n.role, n.deviceId);
      break;
    case SimNotification::Kind::PropertyChanged:
      client->OnPropertyValueChanged(n.deviceId, n.key);
      break;
  }
}

void SimNotifier::Run() {
  SetCurrentThreadName("sim-notify");
  SimApartment::Enter();  // the platform's notification thread comes prepared
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Tested before the queue is read, so entries still waiting at shutdown are dropped.
    if (stopping_) break;
    SimNotification n = std::move(queue_.front());
    queue_.pop_front();
    // Set before unlocking; otherwise Flush could return between the pop and the callbacks.
    delivering_ = true;
    // Released for the callbacks, so clients can Post from them and other threads can keep
    // queueing.
    lock.unlock();
    {
      std::lock_guard<std::mutex> clientsLock(clientsMutex_);
      for (NotificationClient* client : clients_) Deliver(client, n);
    }
    lock.lock();
    delivering_ = false;
    if (queue_.empty()) idleCv_.notify_all();
  }
  idleCv_.notify_all();
}

}  // namespace platform::sim
