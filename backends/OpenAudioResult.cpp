/*
 * Builds failed open results, relying on the struct's defaults for the remaining fields.
 */
#include "backends/OpenAudioResult.h"

OpenAudioResult MakeOpenFailure(ErrorCode code, const std::string& message) {
  OpenAudioResult result;
  result.errorCode = code;
  result.errorMessage = message;
  return result;
}
