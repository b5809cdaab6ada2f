/*
 * Turns each failure code into the fixed upper-case text that error replies and log lines carry.
 * The strings are literals, so a caller may keep the pointer and never frees it.
 */
#include "backends/ErrorCode.h"

const char* ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::Unset:
      return "";
    case ErrorCode::InvalidArgs:
      return "INVALID_ARGS";
    case ErrorCode::InternalError:
      return "INTERNAL_ERROR";
    case ErrorCode::NotOpen:
      return "NOT_OPEN";
    case ErrorCode::AlreadyOpen:
      return "ALREADY_OPEN";
    case ErrorCode::DeviceNotFound:
      return "DEVICE_NOT_FOUND";
    case ErrorCode::DeviceInUse:
      return "DEVICE_IN_USE";
    case ErrorCode::FormatNotSupported:
      return "FORMAT_NOT_SUPPORTED";
    case ErrorCode::EngineTimeout:
      return "ENGINE_TIMEOUT";
    case ErrorCode::AudioServiceUnavailable:
      return "AUDIO_SERVICE_UNAVAILABLE";
    case ErrorCode::BadJson:
      return "BAD_JSON";
    case ErrorCode::UnknownCommand:
      return "UNKNOWN_COMMAND";
    case ErrorCode::NotClaimed:
      return "NOT_CLAIMED";
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum.
  return "";
}
