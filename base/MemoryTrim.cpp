/*
 * Calls glibc's malloc_trim with zero padding; without glibc the body is empty.
 */
#include "base/MemoryTrim.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void ReturnFreeMemoryToSystem() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
