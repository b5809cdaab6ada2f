#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/Connections.h"

class SessionRegistry;

// The open control connections and their monitor subscriptions: who hears events.
// Lists are copied under their lock and sent to after it is released; sending only
// queues, so a slow page holds up nobody.
class ControlHub {
 public:
  enum class Topic { Levels, DecoderStats };

  void Add(std::shared_ptr<ControlConnection> connection);
  // Removes the connection and its subscriptions.
  void Remove(const std::shared_ptr<ControlConnection>& connection);

  // Sets or clears one topic of a connection's subscriptions.
  void Subscribe(std::uint64_t connectionId, Topic topic, bool enable);
  bool AnySubscription() const;
  bool AnySubscriber(Topic topic) const;

  // Every control connection.
  void Broadcast(const nlohmann::json& event);
  // The connections subscribed to the topic.
  void BroadcastTopic(Topic topic, const nlohmann::json& event);
  // Each connection its own {"event": "audio_claim", "audioClaim": ...}.
  void BroadcastClaimEvents(const SessionRegistry& registry);

 private:
  struct TopicFlags {
    bool levels = false;
    bool decoderStats = false;
  };

  std::vector<std::shared_ptr<ControlConnection>> Snapshot() const;

  mutable std::mutex connectionsMutex_;
  std::vector<std::shared_ptr<ControlConnection>> connections_;
  mutable std::mutex subscriptionsMutex_;
  std::unordered_map<std::uint64_t, TopicFlags> subscriptions_;
};

// {"event": "audio_claim", "audioClaim": whether the session holds the claim}.
nlohmann::json MakeClaimEvent(const SessionRegistry& registry, const std::string& session);
