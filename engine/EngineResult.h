#pragma once

#include <string>
#include <utility>
#include <variant>

#include "backends/ErrorCode.h"

// Why an engine call failed: a code and a sentence for the page.
struct EngineError {
  ErrorCode code = ErrorCode::InternalError;
  std::string message;
};

// A reply with nothing to say but success.
struct Done {};

// An engine call's reply: its value, or an error.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}            // NOLINT: a value converts to a success
  Result(EngineError error) : state_(std::move(error)) {}  // NOLINT: so does an error

  bool ok() const { return state_.index() == 0; }
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  const EngineError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, EngineError> state_;
};
