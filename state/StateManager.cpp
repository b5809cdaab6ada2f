#include "state/StateManager.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/JsonNumber.h"
#include "base/Log.h"
#include "platform/process/FileAccess.h"
#include "platform/process/LocalFolders.h"

namespace {

using platform::process::SmallFileRead;

// What the program stores is a few hundred bytes. A bigger file is not one of ours, and
// reading it whole (a huge file, a link to an endless device) would cost memory and time
// at every start.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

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

// Renames a file that cannot be used out of the way, replacing an older one kept there
// before, even one of another kind (a folder where a file goes, or the reverse).
bool MoveAside(const std::string& from, const std::string& to) {
  if (platform::process::ReplaceFile(from, to)) return true;
  if (!platform::process::PathExists(to) || !platform::process::RemovePath(to)) return false;
  return platform::process::ReplaceFile(from, to);
}

}  // namespace

StateManager::StateManager(std::string path) : path_(std::move(path)) { Load(); }

std::string StateManager::GetStatePath() { return platform::process::LocalStateFolder() + "/state.json"; }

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
  const SmallFileRead file = platform::process::ReadSmallFile(path_, kMaxFileBytes);
  switch (file.status) {
    case SmallFileRead::Status::Missing:
      return;
    case SmallFileRead::Status::NotRegular:
      return SetAside("StateManager: state.json is not a regular file, starting fresh: " + path_);
    case SmallFileRead::Status::TooLarge:
      return SetAside("StateManager: state.json is larger than 1 MiB, starting fresh: " + path_);
    case SmallFileRead::Status::Unreadable:
      return SetAside("StateManager: state.json cannot be read (" + file.error + "), starting fresh: " + path_);
    case SmallFileRead::Status::Ok:
      break;
  }
  try {
    nlohmann::json parsed = nlohmann::json::parse(file.text);
    if (Depth(parsed) > kMaxDepth) {
      return SetAside("StateManager: state.json is corrupt, starting fresh: nested deeper than " +
                      std::to_string(kMaxDepth) + " levels");
    }
    if (parsed.is_object()) data_ = std::move(parsed);
  } catch (const nlohmann::json::exception& e) {
    SetAside(std::string("StateManager: state.json is corrupt, starting fresh: ") + e.what());
  }
}

void StateManager::SetAside(const std::string& problem) {
  const std::string kept = path_ + ".bad";
  if (MoveAside(path_, kept)) {
    Log(LogLevel::Warn, problem + "; moved it to " + kept);
    return;
  }
  saveBlocked_ = true;
  Log(LogLevel::Warn, problem + "; it could not be moved to " + kept +
                          " either, so it is left untouched and settings are not saved until the next start");
}

void StateManager::SetMany(Entries entries) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, value] : entries) data_[key] = std::move(value);
  }
  Save();
}

void StateManager::Save() {
  if (saveBlocked_) return;  // said once, when the file was found
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text = data_.dump(2, ' ', false);
  }
  const auto slash = path_.find_last_of("\\/");
  if (slash != std::string::npos) platform::process::EnsureDirectory(path_.substr(0, slash));

  const std::string tmpPath = path_ + ".tmp";
  switch (platform::process::WriteFileToDisk(tmpPath, text)) {
    case platform::process::FileWriteStatus::OpenFailed:
      Log(LogLevel::Warn, "StateManager: failed to open " + tmpPath + " for writing");
      return;
    case platform::process::FileWriteStatus::WriteFailed:
      Log(LogLevel::Warn, "StateManager: failed to write " + tmpPath);
      return;
    case platform::process::FileWriteStatus::Ok:
      break;
  }
  if (!platform::process::ReplaceFile(tmpPath, path_)) {
    Log(LogLevel::Warn, "StateManager: failed to rename " + tmpPath + " to " + path_);
  }
}
