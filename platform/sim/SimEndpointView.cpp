/*
 * Answers queries about one endpoint from its record in the world and creates audio clients on it.
 * Methods that need the configuration take a local copy, so a change to the record cannot disturb
 * a call under way, and the id in that copy selects the injected fault. Only Activate demands an
 * entered apartment and an active device; the other queries also work on an inactive one.
 */
#include "platform/sim/SimEndpointView.h"

#include "platform/sim/SimApartment.h"
#include "platform/sim/SimAudioClient.h"
#include "platform/sim/SimWorld.h"

namespace platform::sim {

using namespace coreaudio;

SimEndpointView::SimEndpointView(std::shared_ptr<SimWorld> world, std::shared_ptr<SimEndpointState> endpoint)
    : world_(std::move(world)), endpoint_(std::move(endpoint)) {}

Status SimEndpointView::GetId(std::string* id) {
  if (id == nullptr) return kPointer;
  const SimEndpointConfig config = world_->ConfigOf(*endpoint_);
  if (Status forced = world_->Faults()->Check(config.id, SimOp::GetId); Failed(forced)) return forced;
  *id = config.id;
  return kOk;
}

Status SimEndpointView::GetFriendlyName(std::string* name) {
  if (name == nullptr) return kPointer;
  const SimEndpointConfig config = world_->ConfigOf(*endpoint_);
  if (Status forced = world_->Faults()->Check(config.id, SimOp::GetFriendlyName); Failed(forced)) return forced;
  *name = config.name;
  // A missing name also comes back as kOk with an empty string, so callers have to test the
  // string.
  return kOk;
}

Status SimEndpointView::GetConnectedHardwareId(std::string* hardwareId) {
  if (hardwareId == nullptr) return kPointer;
  const SimEndpointConfig config = world_->ConfigOf(*endpoint_);
  if (Status forced = world_->Faults()->Check(config.id, SimOp::GetConnectedHardwareId); Failed(forced)) {
    return forced;
  }
  // Unlike the name, a missing hardware path is an error, and the output keeps its old value.
  if (config.hardwareId.empty()) return kNotFound;
  *hardwareId = config.hardwareId;
  return kOk;
}

// Has no injected fault to consult, so with a valid pointer it reports the world's state.
Status SimEndpointView::GetState(std::uint32_t* state) {
  if (state == nullptr) return kPointer;
  *state = world_->StateOf(*endpoint_);
  return kOk;
}

Status SimEndpointView::Activate(std::shared_ptr<AudioClient>* client) {
  if (client == nullptr) return kPointer;
  // Emptied first so that the failures below cannot leave an old client in place.
  client->reset();
  if (!SimApartment::Entered()) return kNotInitialized;
  const SimEndpointConfig config = world_->ConfigOf(*endpoint_);
  if (Status forced = world_->Faults()->Check(config.id, SimOp::Activate); Failed(forced)) return forced;
  // Tested after the fault, so a forced failure wins over the device state. The view may have been
  // made while the device was active, which is why the state is read again here.
  if (world_->StateOf(*endpoint_) != kDeviceStateActive) return kAudClntDeviceInvalidated;
  *client = std::make_shared<SimAudioClient>(world_, endpoint_);
  return kOk;
}

}  // namespace platform::sim
