#pragma once

#include <string>

// One row of the backend registry.
struct BackendDescriptor {
  std::string id;           // e.g. "wasapi_exclusive"
  std::string displayName;  // e.g. "WASAPI (Exclusive)"
};
