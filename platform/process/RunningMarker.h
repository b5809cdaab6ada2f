#pragma once

#include <string>

namespace platform::process {

// The "program is running" marker. Only one copy runs per user: on Windows the named
// mutex "TarvioBridgeRunning" of the session, on Linux an advisory lock on a file beside
// state.json, so two copies never share one settings folder, whatever their ports.
class RunningMarker {
 public:
  // Takes the marker when no other copy holds it.
  explicit RunningMarker(const std::string& folder);
  // Gives it back; on Linux the lock file is removed as well.
  ~RunningMarker();

  // True when another running copy holds the marker: this copy must not start.
  bool HeldByAnotherCopy() const { return heldElsewhere_; }
  RunningMarker(const RunningMarker&) = delete;
  RunningMarker& operator=(const RunningMarker&) = delete;

 private:
  int fd_ = -1;
  std::string path_;
  bool heldElsewhere_ = false;
};

}  // namespace platform::process
