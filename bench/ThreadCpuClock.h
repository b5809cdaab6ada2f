#pragma once

#include <ctime>

// CPU time of the calling thread, in seconds: the figure that matters for a
// real-time thread, and steady when other work shares the machine.
inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
