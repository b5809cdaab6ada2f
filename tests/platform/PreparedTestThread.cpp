// The tests of the virtual world call it from gtest's main thread, which plays the part
// of an application thread that prepared itself once at start-up.
#include <gtest/gtest.h>

#include "platform/sim/SimApartment.h"

namespace {

class PreparedMainThread : public ::testing::Environment {
 public:
  void SetUp() override { platform::sim::SimApartment::Enter(); }
  void TearDown() override { platform::sim::SimApartment::Leave(); }
};

[[maybe_unused]] ::testing::Environment* const kPreparedMainThread =
    ::testing::AddGlobalTestEnvironment(new PreparedMainThread);

}  // namespace
