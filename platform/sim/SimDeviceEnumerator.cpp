/*
 * Looks endpoints up in the shared world and wraps each record it finds in a new view, so asking
 * twice for one id gives two objects over the same state. Calls from a thread that has not entered
 * its apartment fail. The lookups empty their output before that test, so a failed call leaves no
 * stale endpoint behind. Notification clients are passed straight to the world's notifier.
 */
#include "platform/sim/SimDeviceEnumerator.h"

#include "platform/sim/SimApartment.h"
#include "platform/sim/SimEndpointView.h"
#include "platform/sim/SimWorld.h"

namespace platform::sim {

using namespace coreaudio;

SimDeviceEnumerator::SimDeviceEnumerator(std::shared_ptr<SimWorld> world) : world_(std::move(world)) {}

Status SimDeviceEnumerator::EnumerateActive(Direction direction, std::vector<std::shared_ptr<Endpoint>>* endpoints) {
  if (endpoints == nullptr) return kPointer;
  endpoints->clear();
  if (!SimApartment::Entered()) return kNotInitialized;
  if (Status forced = world_->Faults()->Check("", SimOp::EnumerateEndpoints); Failed(forced)) return forced;
  for (auto& state : world_->ActiveEndpoints(direction)) {
    // Moving the state is fine because the loop works on a list returned for this call alone, and
    // the view becomes the holder of that pointer.
    endpoints->push_back(std::make_shared<SimEndpointView>(world_, std::move(state)));
  }
  // A direction with no active endpoints is a success with an empty list, not kNotFound.
  return kOk;
}

Status SimDeviceEnumerator::GetDefaultEndpoint(Direction direction, Role role, std::shared_ptr<Endpoint>* endpoint) {
  if (endpoint == nullptr) return kPointer;
  endpoint->reset();
  if (!SimApartment::Entered()) return kNotInitialized;
  const std::string id = world_->DefaultEndpointId(direction, role);
  // An empty id skips the lookup, and it ends as kNotFound just like an id that has no record.
  auto state = id.empty() ? nullptr : world_->FindEndpoint(id);
  if (!state) return kNotFound;
  *endpoint = std::make_shared<SimEndpointView>(world_, std::move(state));
  return kOk;
}

Status SimDeviceEnumerator::GetEndpoint(const std::string& id, std::shared_ptr<Endpoint>* endpoint) {
  if (endpoint == nullptr) return kPointer;
  endpoint->reset();
  if (!SimApartment::Entered()) return kNotInitialized;
  auto state = world_->FindEndpoint(id);
  if (!state) return kNotFound;
  *endpoint = std::make_shared<SimEndpointView>(world_, std::move(state));
  return kOk;
}

Status SimDeviceEnumerator::RegisterNotifications(NotificationClient* client) {
  if (!SimApartment::Entered()) return kNotInitialized;
  return world_->Notifier().Register(client);
}

Status SimDeviceEnumerator::UnregisterNotifications(NotificationClient* client) {
  if (!SimApartment::Entered()) return kNotInitialized;
  return world_->Notifier().Unregister(client);
}

}  // namespace platform::sim
