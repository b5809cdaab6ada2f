#include "platform/process/LocalFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform::process {

std::string LocalStateFolder() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/TarvioBridge";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/TarvioBridge";
  return "./TarvioBridge";
}

std::string PathInFolder(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void CreateDirectoryAt(const std::string& path) { ::mkdir(path.c_str(), 0755); }

void EnsureDirectory(const std::string& dir) {
  if (dir.empty() || PathExists(dir)) return;
  const auto slash = dir.find_last_of("\\/");
  if (slash != std::string::npos) EnsureDirectory(dir.substr(0, slash));
  CreateDirectoryAt(dir);
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  // The rename is an entry in the folder: only flushing the folder makes it last. Some file
  // systems refuse to flush a folder; the rename has happened either way.
  const auto slash = to.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
  }
  return true;
}

}  // namespace platform::process
