/*
 * Tracks open control connections and their topic subscriptions in two containers, each behind its
 * own mutex and linked by connection id. No method holds both mutexes at once, so there is no lock
 * order to keep. Broadcasts pick their targets under a lock, then serialise and send with none
 * held.
 */
#include "server/ControlHub.h"

#include <algorithm>

#include "server/JsonReply.h"
#include "server/SessionRegistry.h"

using nlohmann::json;

json MakeClaimEvent(const SessionRegistry& registry, const std::string& session) {
  return {{"event", "audio_claim"}, {"audioClaim", registry.HoldsClaim(session)}};
}

void ControlHub::Add(std::shared_ptr<ControlConnection> connection) {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  connections_.push_back(std::move(connection));
}

// Subscriptions go first, so between the two steps the connection can still get general events but
// no topic events. An unknown id or connection is simply not found.
void ControlHub::Remove(const std::shared_ptr<ControlConnection>& connection) {
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    subscriptions_.erase(connection->id);
  }
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  std::erase(connections_, connection);
}

void ControlHub::Subscribe(std::uint64_t connectionId, Topic topic, bool enable) {
  std::lock_guard<std::mutex> lock(subscriptionsMutex_);
  TopicFlags& flags = subscriptions_[connectionId];
  (topic == Topic::Levels ? flags.levels : flags.decoderStats) = enable;
  // An entry with both topics off is dropped, so a non-empty map means somebody listens;
  // AnySubscription relies on that.
  if (!flags.levels && !flags.decoderStats) subscriptions_.erase(connectionId);
}

bool ControlHub::AnySubscription() const {
  std::lock_guard<std::mutex> lock(subscriptionsMutex_);
  return !subscriptions_.empty();
}

bool ControlHub::AnySubscriber(Topic topic) const {
  std::lock_guard<std::mutex> lock(subscriptionsMutex_);
  return std::any_of(subscriptions_.begin(), subscriptions_.end(), [topic](const auto& entry) {
    return topic == Topic::Levels ? entry.second.levels : entry.second.decoderStats;
  });
}

std::vector<std::shared_ptr<ControlConnection>> ControlHub::Snapshot() const {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  // The copied shared pointers keep each connection alive while it is sent to, even if Remove runs
  // meanwhile.
  return connections_;
}

void ControlHub::Broadcast(const json& event) {
  const auto targets = Snapshot();
  if (targets.empty()) return;
  // Serialised once; every target shares the same immutable text.
  auto text = std::make_shared<const std::string>(SerializeJson(event));
  for (const auto& c : targets) c->ws->SendText(text);
}

void ControlHub::BroadcastTopic(Topic topic, const json& event) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    for (const auto& [id, flags] : subscriptions_) {
      if (topic == Topic::Levels ? flags.levels : flags.decoderStats) ids.push_back(id);
    }
  }
  if (ids.empty()) return;
  std::vector<std::shared_ptr<ControlConnection>> targets;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& c : connections_) {
      // A connection removed since the ids were collected is no longer found here and is skipped.
      if (std::find(ids.begin(), ids.end(), c->id) != ids.end()) targets.push_back(c);
    }
  }
  if (targets.empty()) return;
  auto text = std::make_shared<const std::string>(SerializeJson(event));
  for (const auto& c : targets) c->ws->SendText(text);
}

void ControlHub::BroadcastClaimEvents(const SessionRegistry& registry) {
  // The answer depends on the session, so each connection gets its own text.
  for (const auto& c : Snapshot()) c->ws->SendText(SerializeJson(MakeClaimEvent(registry, c->session)));
}
