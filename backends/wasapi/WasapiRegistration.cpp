/*
 * Maps the three WASAPI backend ids to their display rows and to a new backend with the matching
 * share mode and low-latency flag.
 */
#include "backends/wasapi/WasapiRegistration.h"

#include "backends/wasapi/WasapiBackend.h"

std::vector<BackendDescriptor> WasapiBackendDescriptors() {
  return {{"wasapi_exclusive", "WASAPI (Exclusive)"},
          {"wasapi_shared", "WASAPI (Shared)"},
          {"wasapi_shared_lowlatency", "WASAPI (Shared, Low Latency)"}};
}

std::unique_ptr<IAudioBackend> CreateWasapiBackend(const std::string& id) {
  using platform::coreaudio::ShareMode;
  // These ids must stay equal to those in the descriptor list, or a listed row would yield null
  // here.
  if (id == "wasapi_exclusive") return std::make_unique<WasapiBackend>(ShareMode::Exclusive, false);
  if (id == "wasapi_shared") return std::make_unique<WasapiBackend>(ShareMode::Shared, false);
  if (id == "wasapi_shared_lowlatency") return std::make_unique<WasapiBackend>(ShareMode::Shared, true);
  return nullptr;
}
