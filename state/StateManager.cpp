#include "state/StateManager.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/JsonNumber.h"
#include "base/Log.h"
#include "platform/process/LocalFolders.h"

namespace {

// Copying, comparing and writing a JSON value recurse once per nesting level, so a
// damaged or hand-edited file nested thousands deep would overflow the stack at the
// first Get or Save. What the program stores goes no deeper than a few levels.
constexpr std::size_t kMaxDepth = 64;

// Nesting depth of a value (a scalar is 1), walked without recursion; stops counting
// once past kMaxDepth.
std::size_t Depth(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty() && deepest <= kMaxDepth) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (value->is_structured()) {
      for (const nlohmann::json& child : *value) pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

StateManager::StateManager(std::string path) : path_(std::move(path)) { Load(); }

std::string StateManager::GetStatePath() {
  return platform::process::LocalStateFolder() + "/state.json";
}

bool StateManager::Convert(const nlohmann::json& v, std::uint32_t& out) {
  const std::optional<std::uint32_t> value = ReadStoredUint32(v);
  if (value) out = *value;
  return value.has_value();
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
    if (Depth(parsed) > kMaxDepth) {
      Log(LogLevel::Warn, "StateManager: state.json is corrupt, starting fresh: nested deeper than " +
                      std::to_string(kMaxDepth) + " levels");
      return;
    }
    if (parsed.is_object()) data_ = std::move(parsed);
  } catch (const nlohmann::json::exception& e) {
    Log(LogLevel::Warn, std::string("StateManager: state.json is corrupt, starting fresh: ") + e.what());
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
    Log(LogLevel::Warn, "StateManager: failed to open " + tmpPath + " for writing");
    return;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) {
    Log(LogLevel::Warn, "StateManager: failed to write " + tmpPath);
    return;
  }
  out.close();
  if (!platform::process::ReplaceFile(tmpPath, path_)) {
    Log(LogLevel::Warn, "StateManager: failed to rename " + tmpPath + " to " + path_);
  }
}
