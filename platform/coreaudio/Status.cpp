/*
 * Formats a status as bare hexadecimal, reinterpreted as unsigned so a failure prints eight
 * digits.
 */
#include "platform/coreaudio/Status.h"

#include <cstdio>

namespace platform::coreaudio {

std::string StatusHex(Status status) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(static_cast<std::uint32_t>(status)));
  return text;
}

}  // namespace platform::coreaudio
