#pragma once

// The failure codes the engine and its backends report. Their names are what a page sees
// in an error reply's "code" and what the log lines print.
enum class ErrorCode {
  Unset,  // a backend that did not answer in time leaves its result's code unset
  InvalidArgs,
  InternalError,
  NotOpen,
  AlreadyOpen,
  DeviceNotFound,
  DeviceInUse,
  FormatNotSupported,
  EngineTimeout,
  AudioServiceUnavailable,  // the backend's sound service (a sound server) does not answer
};

// What a page is told while the backend's sound service is down.
inline constexpr const char* kAudioServiceUnavailableMessage = "The sound server is not running.";

// "INVALID_ARGS", "INTERNAL_ERROR", ...; "" for Unset.
const char* ErrorCodeName(ErrorCode code);
