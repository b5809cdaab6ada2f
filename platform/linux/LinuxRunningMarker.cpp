#include "platform/process/RunningMarker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform::process {

RunningMarker::RunningMarker(const std::string& folder) {
  const std::string path = folder + "/TarvioBridgeRunning.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) heldElsewhere_ = true;
}

RunningMarker::~RunningMarker() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::process
