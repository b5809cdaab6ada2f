/*
 * Keeps, under one mutex, a record per session of its audio and sidetone connections and its
 * control connection count, plus the name of the claim holder. An empty holder name means that
 * nobody holds the claim. The swap methods install a connection and hand back the old one. The
 * matching clear methods act just when the given connection is still the stored one, so a late
 * close cannot remove its successor.
 */
#include "server/SessionRegistry.h"

void SessionRegistry::AddControl(const std::string& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++entries_[session].controlCount;
}

bool SessionRegistry::RemoveControl(const std::string& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(session);
  // A session without an entry counts as having no connection left.
  if (it == entries_.end()) return true;
  if (it->second.controlCount > 0) --it->second.controlCount;
  return it->second.controlCount == 0;
}

bool SessionRegistry::HoldsClaim(const std::string& session) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without the empty test, an empty session name would match an unclaimed registry.
  return !session.empty() && session == claimHolder_;
}

SessionRegistry::ClaimResult SessionRegistry::Claim(const std::string& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  ClaimResult result;
  result.previousHolder = claimHolder_;
  // find adds no entry for an unknown session; its audio is then null.
  if (auto it = entries_.find(session); it != entries_.end()) result.audio = it->second.audio;
  claimHolder_ = session;
  return result;
}

bool SessionRegistry::ReleaseClaimIfHolder(const std::string& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (session.empty() || session != claimHolder_) return false;
  claimHolder_.clear();
  return true;
}

std::shared_ptr<AudioConnection> SessionRegistry::SwapAudio(const std::string& session,
                                                            std::shared_ptr<AudioConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = entries_[session].audio;
  // Handed to the caller, so if this was the last reference the old connection is destroyed after
  // the mutex is released.
  auto previous = std::move(slot);
  slot = std::move(connection);
  return previous;
}

void SessionRegistry::ClearAudioIfSame(const std::string& session, const std::shared_ptr<AudioConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(session);
  if (it != entries_.end() && it->second.audio == connection) it->second.audio.reset();
}

std::shared_ptr<SidetoneConnection> SessionRegistry::SwapSidetone(const std::string& session,
                                                                  std::shared_ptr<SidetoneConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = entries_[session].sidetone;
  auto previous = std::move(slot);
  slot = std::move(connection);
  return previous;
}

void SessionRegistry::ClearSidetoneIfSame(const std::string& session,
                                          const std::shared_ptr<SidetoneConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(session);
  if (it != entries_.end() && it->second.sidetone == connection) it->second.sidetone.reset();
}
