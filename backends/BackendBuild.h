#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "backends/IAudioBackend.h"

// What building a backend gave: the backend, or none, with the reason when the creator
// knows why (e.g. the system lacks the service the backend is built on). The reason is a
// plain sentence fragment without a final stop, shown to the user in replies and the log.
struct BackendBuild {
  std::unique_ptr<IAudioBackend> backend;
  std::string whyNot;

  BackendBuild() = default;
  BackendBuild(std::nullptr_t) {}  // NOLINT: "no backend for this id" reads as nullptr
  template <typename T, typename = std::enable_if_t<std::is_convertible_v<T*, IAudioBackend*>>>
  BackendBuild(std::unique_ptr<T> built) : backend(std::move(built)) {}  // NOLINT: implicit on purpose

  static BackendBuild Unavailable(std::string reason) {
    BackendBuild build;
    build.whyNot = std::move(reason);
    return build;
  }

  explicit operator bool() const { return backend != nullptr; }
  IAudioBackend* get() const { return backend.get(); }
  friend bool operator==(const BackendBuild& build, std::nullptr_t) { return build.backend == nullptr; }
};
