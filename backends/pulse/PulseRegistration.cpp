/*
 * Connects the PulseAudio backend to the registry: its descriptor, its construction by id, and a
 * probe for a running server.
 */
#include "backends/pulse/PulseRegistration.h"

#include "backends/pulse/PulseBackend.h"
#include "backends/pulse/PulseConnection.h"

std::vector<BackendDescriptor> PulseBackendDescriptors() { return {{"pulse", "PulseAudio"}}; }

std::unique_ptr<IAudioBackend> CreatePulseBackend(const std::string& id, std::function<void()> devicesChanged) {
  if (id != "pulse") return nullptr;
  return std::make_unique<PulseBackend>(std::move(devicesChanged));
}

bool PulseServerAnswers(std::chrono::milliseconds wait) {
  // The probe has no event handlers and disconnects when it goes out of scope.
  PulseConnection probe({});
  std::string error;
  return probe.EnsureConnected(&error, wait);
}
