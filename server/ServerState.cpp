/*
 * Keeps the audio claim and the capture route in step as sessions claim, leave, connect and
 * disconnect. Each operation holds claimMutex_ across its registry and router calls, so no other
 * operation here can act on a half-made move.
 */
#include "server/ServerState.h"

void ServerState::ClaimAudio(const std::string& session) {
  bool moved = false;
  {
    std::lock_guard<std::mutex> lock(claimMutex_);
    auto result = registry.Claim(session);
    moved = result.previousHolder != session;
    if (moved) router.SetActiveAudio(result.audio);
  }
  // Done after the lock is released, so the broadcast does not hold up other claims.
  if (moved) hub.BroadcastClaimEvents(registry);
}

bool ServerState::ReleaseClaimOnDeparture(const std::string& session) {
  std::lock_guard<std::mutex> lock(claimMutex_);
  // The count drops first: with two connections open, the first departure leaves 1 and the claim
  // stays.
  if (!registry.RemoveControl(session) || !registry.ReleaseClaimIfHolder(session)) return false;
  router.SetActiveAudio(nullptr);
  return true;
}

std::shared_ptr<AudioConnection> ServerState::AttachAudio(const std::shared_ptr<AudioConnection>& connection) {
  std::lock_guard<std::mutex> lock(claimMutex_);
  auto previous = registry.SwapAudio(connection->session, connection);
  if (previous) router.ClearActiveAudioIf(previous);
  if (registry.HoldsClaim(connection->session)) router.SetActiveAudio(connection);
  return previous;
}

void ServerState::DetachAudio(const std::shared_ptr<AudioConnection>& connection) {
  std::lock_guard<std::mutex> lock(claimMutex_);
  router.ClearActiveAudioIf(connection);
  registry.ClearAudioIfSame(connection->session, connection);
}
