/*
 * Keeps a nesting count per thread, so a thread stays prepared until its outermost Leave.
 */
#include "platform/sim/SimApartment.h"

namespace platform::sim {
namespace {
thread_local int t_depth = 0;
}  // namespace

void SimApartment::Enter() { ++t_depth; }

void SimApartment::Leave() {
  // A Leave without an Enter is ignored, so the count cannot go negative.
  if (t_depth > 0) --t_depth;
}

bool SimApartment::Entered() { return t_depth > 0; }

}  // namespace platform::sim
