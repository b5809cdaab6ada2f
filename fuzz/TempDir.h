#pragma once

// A fresh private folder for a fuzz target's files: under $TMPDIR when set (the fuzz
// script points it at its scratch folder), else in memory under /dev/shm when the
// machine has it, else under /tmp. Aborts when none can be made.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzsupport {

inline std::string MakeTempDir(const char* prefix) {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && env[0] != '\0' ? env : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  dir += std::string("/") + prefix + "-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return dir;
}

}  // namespace fuzzsupport
