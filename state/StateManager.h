#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

// Small persistent key/value store behind state.json. Every Set saves the whole
// object atomically (state.json.tmp, then rename over state.json).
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      data_[key] = ToJson(std::move(value));
    }
    Save();
  }

  void Save();

  const std::string& Path() const { return path_; }

 private:
  void Load();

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
};
