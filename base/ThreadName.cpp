#include "base/ThreadName.h"

#include <pthread.h>

#include <cstring>

void SetCurrentThreadName(const char* name) {
  // pthread_setname_np refuses (ERANGE) a name longer than the kernel's 16-byte buffer
  // instead of shortening it, so cut it here.
  char shortName[16] = {};
  std::strncpy(shortName, name, sizeof(shortName) - 1);
  pthread_setname_np(pthread_self(), shortName);
}
