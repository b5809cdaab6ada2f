// A real work queue may still run a work item after it was cancelled (its event fired
// just before the cancel, or the item was already queued). The virtual queue is made to
// do exactly that here, and the backend must shrug such a run off.
#include <gtest/gtest.h>

#include "tests/backends/WasapiTestSupport.h"

namespace {

using namespace wasapitest;

class LateWorkItemTest : public WasapiFixture {
 protected:
  void Open(const OpenAudioConfig& config) {
    LogCapture quiet;
    ASSERT_TRUE(backend->Open(config).ok);
  }
  void Close() {
    LogCapture quiet;
    backend->Close();
  }
  void RunCancelledItems(std::size_t expected) {
    EXPECT_EQ(world->WorkQueue().ReleaseCancelledItems(), expected);
    world->WaitUntilIdle();
  }
};

TEST_F(LateWorkItemTest, AnItemOfAClosedStreamNeitherServesNorArmsTheStreamOpenedSince) {
  struct Case {
    const char* name;
    ShareMode mode;
    bool capture;
  };
  const Case cases[] = {{"shared, render only", ShareMode::Shared, false},
                        {"shared, render and capture", ShareMode::Shared, true},
                        {"exclusive, render and capture", ShareMode::Exclusive, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.mode);
    const OpenAudioConfig config = c.capture ? OpenRequest("spk", "mic") : OpenRequest("spk");
    const std::size_t items = c.capture ? 2 : 1;
    world->WorkQueue().KeepCancelledItems(true);
    Open(config);
    world->Advance(milliseconds(30));
    Close();
    EXPECT_EQ(world->WorkQueue().WaitingCount(), 0u);
    world->WorkQueue().KeepCancelledItems(false);

    Open(config);  // a new stream, waiting for its first period
    const int renderCallsBefore = calls->renderCalls.load();
    const int captureCallsBefore = calls->captureCalls.load();
    RunCancelledItems(items);  // the old stream's items run late
    EXPECT_EQ(calls->renderCalls.load(), renderCallsBefore) << "a late item served the new stream";
    EXPECT_EQ(calls->captureCalls.load(), captureCallsBefore);
    EXPECT_EQ(world->WorkQueue().WaitingCount(), items) << "one waiting item per open direction";

    // The new stream runs normally and closes without leaving an item behind.
    world->Advance(milliseconds(30));
    EXPECT_GT(calls->renderCalls.load(), renderCallsBefore);
    EXPECT_EQ(world->WorkQueue().WaitingCount(), items);
    Close();
    EXPECT_EQ(world->WorkQueue().WaitingCount(), 0u);
    {
      LogCapture quiet;
      backend.reset();
    }
  }
}

TEST_F(LateWorkItemTest, AnItemRunningLateAfterTheBackendIsGoneDoesNothing) {
  Make(ShareMode::Shared);
  world->WorkQueue().KeepCancelledItems(true);
  Open(OpenRequest("spk"));
  world->Advance(milliseconds(20));
  const int renderCalls = calls->renderCalls.load();
  {
    LogCapture quiet;
    backend.reset();  // closes with reason "shutdown", cancelling the waiting item
  }
  RunCancelledItems(1);
  EXPECT_EQ(calls->renderCalls.load(), renderCalls);
  EXPECT_EQ(world->WorkQueue().WaitingCount(), 0u);
}

}  // namespace
