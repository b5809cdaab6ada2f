/*
 * Attaching does nothing here; the process keeps its inherited standard streams.
 */
#include "platform/process/ConsoleStreams.h"

namespace platform::process {

void AttachConsoleStreams() {}

}  // namespace platform::process
