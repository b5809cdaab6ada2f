// state.json as the bridge finds it at start-up: whatever bytes are on disk are
// loaded by the StateManager constructor, then read the way the engine reads its
// settings. A crash, sanitizer report or broken invariant is a finding.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "TempDir.h"
#include "state/StateManager.h"

namespace {

void RemoveStateDir();

// One private folder per fuzzing process; every input overwrites the same file.
// The name lives on the heap for good, so the exit handler can still use it.
const std::string& StateDir() {
  static const std::string* const dir = new std::string(fuzzsupport::MakeTempDir("tarvio-fuzz-state"));
  static const bool cleanupRegistered = std::atexit(RemoveStateDir) == 0;
  (void)cleanupRegistered;
  return *dir;
}

void RemoveStateDir() {
  const std::string& dir = StateDir();
  std::remove((dir + "/state.json").c_str());
  std::remove((dir + "/state.json.tmp").c_str());
  std::remove((dir + "/state.json.bad").c_str());
  rmdir(dir.c_str());
}

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The settings the engine restores at start-up, with its defaults.
const char* const kUnsignedKeys[] = {"lastSampleRate", "lastJitterBufferMs"};
const char* const kStringKeys[] = {"lastBackendId"};
const char* const kObjectKeys[] = {"lastPlayback", "lastCapture", "lastAdaptiveJitterBuffer"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = StateDir() + "/state.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  StateManager state(path);
  nlohmann::json seen = nlohmann::json::object();
  for (const char* key : kUnsignedKeys) {
    // Two different defaults tell "missing or unconvertible" from a stored value.
    const std::uint32_t a = state.Get<std::uint32_t>(key, 0);
    const std::uint32_t b = state.Get<std::uint32_t>(key, 1);
    Check(a == b || (a == 0 && b == 1), "Get<uint32_t> depends on its default only when it falls back");
    if (a == b) seen[key] = a;
  }
  for (const char* key : kStringKeys) {
    const std::string a = state.Get<std::string>(key, "");
    const std::string b = state.Get<std::string>(key, "x");
    Check(a == b || (a.empty() && b == "x"), "Get<string> depends on its default only when it falls back");
    if (a == b) seen[key] = a;
  }
  for (const char* key : kObjectKeys) {
    const nlohmann::json value = state.Get<nlohmann::json>(key, nullptr);
    if (value.is_object()) {
      auto it = value.find("deviceId");
      if (it != value.end() && it->is_string()) (void)it->get<std::string>();
    }
    seen[key] = value;
  }

  // Whatever was loaded must survive a save and a reload unchanged: a value that
  // loads but cannot be written back would lose the user's settings.
  state.Set<std::uint32_t>("fuzzMarker", static_cast<std::uint32_t>(size));
  StateManager reloaded(path);
  Check(reloaded.Get<std::uint32_t>("fuzzMarker", 0xFFFFFFFFu) == static_cast<std::uint32_t>(size),
        "a saved value reads back");
  for (const char* key : kUnsignedKeys) {
    if (seen.contains(key)) {
      Check(reloaded.Get<std::uint32_t>(key, 0) == seen[key].get<std::uint32_t>(), "unsigned setting survives a save");
    }
  }
  for (const char* key : kStringKeys) {
    if (seen.contains(key)) {
      Check(reloaded.Get<std::string>(key, "") == seen[key].get<std::string>(), "string setting survives a save");
    }
  }
  for (const char* key : kObjectKeys) {
    Check(reloaded.Get<nlohmann::json>(key, nullptr) == seen[key], "object setting survives a save");
  }
  return 0;
}
