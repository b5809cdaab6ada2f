#include "state/StateManager.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/Log.h"
#include "platform/process/LocalFolders.h"

StateManager::StateManager(std::string path) : path_(std::move(path)) { Load(); }

std::string StateManager::GetStatePath() {
  return platform::process::LocalStateFolder() + "/state.json";
}

bool StateManager::Convert(const nlohmann::json& v, std::uint32_t& out) {
  if (v.is_number_unsigned()) {
    out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    out = static_cast<std::uint32_t>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // Fractions are dropped; values outside the 64-bit range would be undefined to cast.
    if (!(d > -9.2e18 && d < 9.2e18)) return false;
    out = static_cast<std::uint32_t>(static_cast<std::int64_t>(d));
  } else if (v.is_boolean()) {
    out = v.get<bool>() ? 1u : 0u;
  } else {
    return false;
  }
  return true;
}

bool StateManager::Convert(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool StateManager::Convert(const nlohmann::json& v, nlohmann::json& out) {
  out = v;
  return true;
}

void StateManager::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  data_ = nlohmann::json::object();
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return;  // unreadable (a folder in the way, an I/O error): start empty, silently
  }
  try {
    nlohmann::json parsed = nlohmann::json::parse(text);
    if (parsed.is_object()) data_ = std::move(parsed);
  } catch (const nlohmann::json::exception& e) {
    Log("WARN", std::string("StateManager: state.json is corrupt, starting fresh: ") + e.what());
  }
}

void StateManager::Save() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text = data_.dump(2, ' ', false);
  }
  const auto slash = path_.find_last_of("\\/");
  if (slash != std::string::npos) platform::process::EnsureDirectory(path_.substr(0, slash));

  const std::string tmpPath = path_ + ".tmp";
  std::ofstream out(tmpPath, std::ios::binary | std::ios::trunc);
  if (!out) {
    Log("WARN", "StateManager: failed to open " + tmpPath + " for writing");
    return;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) {
    Log("WARN", "StateManager: failed to write " + tmpPath);
    return;
  }
  out.close();
  if (!platform::process::ReplaceFile(tmpPath, path_)) {
    Log("WARN", "StateManager: failed to rename " + tmpPath + " to " + path_);
  }
}
