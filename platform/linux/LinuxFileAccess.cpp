#include "platform/process/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace platform::process {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

SmallFileRead Result(SmallFileRead::Status status, std::string error = {}) {
  SmallFileRead out;
  out.status = status;
  out.error = std::move(error);
  return out;
}

}  // namespace

SmallFileRead ReadSmallFile(const std::string& path, std::size_t maxBytes) {
  using Status = SmallFileRead::Status;
  // Looked at before it is opened, so a device is never opened at all.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Result(Status::Missing);
    return Result(Status::Unreadable, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return Result(Status::NotRegular);
  // O_NONBLOCK: should a FIFO have taken the file's place since, opening it does not wait
  // for a writer; the check below then turns it away.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Result(Status::Missing);
    return Result(Status::Unreadable, std::strerror(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return Result(Status::Unreadable, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Result(Status::NotRegular);
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) return Result(Status::TooLarge);

  SmallFileRead out;
  out.status = Status::Ok;
  // One byte more than allowed tells a file that grew past the limit from one that fits.
  out.text.resize(maxBytes + 1);
  std::size_t have = 0;
  while (have < out.text.size()) {
    const ssize_t got = ::read(fd.get(), out.text.data() + have, out.text.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Result(Status::Unreadable, std::strerror(errno));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > maxBytes) return Result(Status::TooLarge);
  out.text.resize(have);
  return out;
}

FileWriteStatus WriteFileToDisk(const std::string& path, const std::string& text) {
  // A fresh file each time: a leftover link, FIFO or read-only file at the name is removed
  // rather than written through (a folder stays, and the open below fails on it).
  (void)::unlink(path.c_str());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return FileWriteStatus::OpenFailed;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return FileWriteStatus::WriteFailed;
    }
    done += static_cast<std::size_t>(wrote);
  }
  int synced;
  do {
    synced = ::fsync(fd.get());
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return FileWriteStatus::WriteFailed;
  // A failed close can mean a lost write (network file systems report them there).
  if (::close(fd.release()) != 0 && errno != EINTR) return FileWriteStatus::WriteFailed;
  return FileWriteStatus::Ok;
}

bool RemovePath(const std::string& path) { return std::remove(path.c_str()) == 0; }

}  // namespace platform::process
