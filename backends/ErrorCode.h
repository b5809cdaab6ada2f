#pragma once

// Every failure code the program reports: the backends', the engine's and the server's own
// (a message it cannot read or act on). Their names are what a page sees in an error
// reply's "code" and what the log lines print.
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
  BadJson,                  // the message is not JSON, or a value has the wrong JSON type
  UnknownCommand,           // the message's "cmd" names no command
  NotClaimed,               // the command drives audio, and the session does not hold the audio claim
};

// What a page is told while the backend's sound service is down.
inline constexpr const char* kAudioServiceUnavailableMessage = "The sound server is not running.";

// "INVALID_ARGS", "INTERNAL_ERROR", ...; "" for Unset.
const char* ErrorCodeName(ErrorCode code);
