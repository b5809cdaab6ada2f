#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Small persistent key/value store behind state.json. Every Set saves the whole
// object atomically and durably (state.json.tmp flushed to the disk, then renamed over
// state.json). A state.json that cannot be used is moved aside to state.json.bad.
class StateManager {
 public:
  explicit StateManager(std::string path);

  // Full path of state.json in the program's state folder.
  static std::string GetStatePath();

  template <typename T>
  T Get(const std::string& key, T defaultValue) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return defaultValue;
    T out{};
    return Convert(*it, out) ? out : defaultValue;
  }

  template <typename T>
  void Set(const std::string& key, T value) {
    SetMany({{key, ToJson(std::move(value))}});
  }

  // Keys that belong together (a device pair, a stream's settings) are set in one save, so
  // the file never holds some of them new and the others old.
  using Entries = std::vector<std::pair<std::string, nlohmann::json>>;
  void SetMany(Entries entries);

  void Save();

  const std::string& Path() const { return path_; }

 private:
  void Load();
  // Logs why the file cannot be used (problem) and moves it aside; when that fails too, the
  // file is left alone and saving stops.
  void SetAside(const std::string& problem);

  static bool Convert(const nlohmann::json& v, std::uint32_t& out);
  static bool Convert(const nlohmann::json& v, std::string& out);
  static bool Convert(const nlohmann::json& v, nlohmann::json& out);

  static nlohmann::json ToJson(std::uint32_t v) { return nlohmann::json(v); }
  static nlohmann::json ToJson(std::string v) { return nlohmann::json(std::move(v)); }
  static nlohmann::json ToJson(const char* v) { return nlohmann::json(std::string(v)); }
  static nlohmann::json ToJson(nlohmann::json v) { return v; }

  std::string path_;
  mutable std::mutex mutex_;
  nlohmann::json data_ = nlohmann::json::object();
  // Set when state.json could be neither used nor moved aside: it is never overwritten.
  bool saveBlocked_ = false;
};
