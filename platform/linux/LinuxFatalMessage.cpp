/*
 * Prints a fatal error to stderr as "caption: message" and returns.
 */
#include "platform/process/FatalMessage.h"

#include <cstdio>

namespace platform::process {

void ShowFatalMessage(const std::string& caption, const std::string& message) {
  // An embedded NUL cuts either text short.
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), message.c_str());
  std::fflush(stderr);
}

}  // namespace platform::process
