#include "server/ServerState.h"

void ServerState::ClaimAudio(const std::string& session) {
  auto result = registry.Claim(session);
  if (result.previousHolder != session) {
    router.SetActiveAudio(result.audio);
    hub.BroadcastClaimEvents(registry);
  }
}
