#include "platform/process/RunningMarker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::process {

namespace {

bool SameFile(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

RunningMarker::RunningMarker(const std::string& folder) : path_(folder + "/TarvioBridgeRunning.lock") {
  // A copy that exits removes the file while it still holds the lock, so a lock taken on
  // a file that is no longer the one under the name proves nothing: try the new one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;  // an unwritable folder: nothing to lock, the state file fails on its own
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      heldElsewhere_ = true;
      return;
    }
    if (SameFile(fd, path_)) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

RunningMarker::~RunningMarker() {
  if (fd_ < 0) return;
  // Removed before the lock is let go, so no other copy ever locks a file that is going.
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace platform::process
