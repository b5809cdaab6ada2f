#pragma once

#include <cstdint>
#include <string>

#include "backends/DeviceFormat.h"
#include "backends/ErrorCode.h"

// Outcome of IAudioBackend::Open. A failed result has ok false, errorCode and
// errorMessage set and every other field zero. A default-constructed result (all
// zero, code Unset, message empty) is what a caller gets when the backend thread times out.
struct OpenAudioResult {
  bool ok = false;
  ErrorCode errorCode = ErrorCode::Unset;  // AlreadyOpen, InvalidArgs, DeviceNotFound, DeviceInUse,
                                           // FormatNotSupported, InternalError; Unset when ok
  std::string errorMessage;                // empty when ok
  DeviceFormat renderFormat;
  std::uint32_t bufferFrameCount = 0;
  double devicePeriodMs = 0.0;  // bufferFrameCount * 1000 / renderFormat.sampleRate
  bool captureOpen = false;
  DeviceFormat captureFormat;  // all zero when no capture stream is open
};

// A failed result with only the code and message set.
OpenAudioResult MakeOpenFailure(ErrorCode code, const std::string& message);
