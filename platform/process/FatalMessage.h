#pragma once

#include <string>

namespace platform::process {

// Shows a fatal error to the user. On Linux there is no message box: caption and
// message go to standard error and nothing waits.
void ShowFatalMessage(const std::string& caption, const std::string& message);

}  // namespace platform::process
