#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace platform::audiograph {

// The error a failing runtime call raises: the platform's status code (HRESULT
// numbering) and its message text (UTF-8).
class RuntimeError : public std::exception {
 public:
  RuntimeError(std::int32_t code, std::string message) : code_(code), message_(std::move(message)) {}

  std::int32_t code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::int32_t code_;
  std::string message_;
};

}  // namespace platform::audiograph
