#pragma once

namespace platform::process {

// Console mode: gives the process a console for its standard streams. On Windows the
// program is a GUI program and attaches to its parent's console (or creates one); on
// Linux the streams are already the terminal's and nothing happens.
void AttachConsoleStreams();

}  // namespace platform::process
