#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/BackendBuild.h"
#include "backends/BackendDescriptor.h"
#include "backends/IAudioBackend.h"

// Builds a new backend for a registry id; none for any other id, and none with the reason
// for a registry id whose backend this system cannot have.
using BackendFactory = std::function<BackendBuild(const std::string& id)>;

// The registry in its fixed order (backends/registry): each backend's descriptors in the
// order the backends are listed there.
std::vector<BackendDescriptor> BuildBackendRegistry();

// Asks each backend's creator in turn; each builds only its own ids. `devicesChanged` is
// called when a backend that watches its own devices (a sound server's) sees them change;
// the backends on the system's endpoints are covered by its endpoint notifications
// instead. It must not block.
BackendFactory MakeBackendFactory(std::function<void()> devicesChanged = {});

// The backend of a sound server that answers within `wait` ("pulse" on Linux), for a
// start on the system's real devices; empty when none answers or the system has none.
std::string AnsweringSoundServerBackend(std::chrono::milliseconds wait);

// The backends that reach a sound server rather than the system's (or the virtual
// world's) endpoints: "pulse" on Linux.
std::vector<std::string> SoundServerBackends();
