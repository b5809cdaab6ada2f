#include "backends/wasapi/WasapiRegistration.h"

std::vector<BackendDescriptor> WasapiBackendDescriptors() {
  return {{"wasapi_exclusive", "WASAPI (Exclusive)"},
          {"wasapi_shared", "WASAPI (Shared)"},
          {"wasapi_shared_lowlatency", "WASAPI (Shared, Low Latency)"}};
}

std::unique_ptr<IAudioBackend> CreateWasapiBackend(const std::string& /*id*/) {
  return nullptr;  // replaced by the real creator in the next step
}
