#pragma once

#include <string>

namespace platform::process {

// The "program is running" marker: an advisory lock on a file beside state.json.
// It is only held, never tested; a second copy is stopped later by the taken port.
class RunningMarker {
 public:
  explicit RunningMarker(const std::string& folder);
  ~RunningMarker();
  RunningMarker(const RunningMarker&) = delete;
  RunningMarker& operator=(const RunningMarker&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace platform::process
