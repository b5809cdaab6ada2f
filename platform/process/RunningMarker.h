#pragma once

#include <string>

namespace platform::process {

// The "program is running" marker: an advisory lock on a file beside state.json.
// It does not refuse a second copy (the taken port does that later); it only tells
// the second copy not to truncate the running copy's log.
class RunningMarker {
 public:
  explicit RunningMarker(const std::string& folder);
  ~RunningMarker();

  // True when another running copy holds the marker.
  bool HeldByAnotherCopy() const { return heldElsewhere_; }
  RunningMarker(const RunningMarker&) = delete;
  RunningMarker& operator=(const RunningMarker&) = delete;

 private:
  int fd_ = -1;
  bool heldElsewhere_ = false;
};

}  // namespace platform::process
