/*
 * Drives simulated audio streams through their client interfaces and checks timing, buffer
 * accounting, status codes and the audio itself. Each test gets its own world with a manual clock,
 * so periods elapse when the test calls Advance. The usual path is to activate a client,
 * initialise it, fetch its render or capture service, start it, then alternate buffer calls with
 * clock steps. Results are read from the client or from the world's own records of streams and
 * played audio. Durations passed to the clients are in 100-nanosecond units, so 100000 is 10 ms.
 */
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/DefaultWorld.h"
#include "platform/sim/SimSampleCodec.h"
#include "tests/platform/SimTestHelpers.h"

namespace {

using namespace simtest;
using std::chrono::milliseconds;

// gtest builds a new fixture for each test, so faults, endpoint changes and open streams do not
// carry over from one test to the next.
class ManualWorldTest : public ::testing::Test {
 protected:
  std::shared_ptr<SimWorld> world = CreateDefaultWorld(SimWorld::ClockMode::Manual);
};

// The count is in samples, not frames, so stereo callers pass twice the frame count.
std::vector<float> Constant(std::size_t samples, float value) { return std::vector<float>(samples, value); }

TEST_F(ManualWorldTest, RenderPaddingDrainsOnePeriodPerTickAndTheDeviceKeepsWhatItPlayed) {
  SharedStream s = OpenShared(*world, kSpeakersId, 200000);  // 20 ms buffer, 10 ms period
  ASSERT_EQ(s.bufferFrames, 960u);
  std::shared_ptr<RenderService> render;
  ASSERT_EQ(s.client->GetRenderService(&render), kOk);

  std::vector<float> written(960 * 2);
  // A rising ramp makes each sample different, so a repeated, dropped or swapped period would show
  // up in the byte comparison below.
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<float>(i) / written.size();
  WriteFloats(*render, written, 2);
  std::uint32_t padding = 0;
  ASSERT_EQ(s.client->GetCurrentPadding(&padding), kOk);
  EXPECT_EQ(padding, 960u);
  std::uint8_t* data = nullptr;
  // All 960 frames are queued, so the free space is 0 and even a single frame is too many.
  EXPECT_EQ(render->GetBuffer(1, &data), kAudClntBufferTooLarge) << "the buffer is full";

  ASSERT_EQ(s.client->Start(), kOk);
  world->Advance(milliseconds(9));
  ASSERT_EQ(s.client->GetCurrentPadding(&padding), kOk);
  EXPECT_EQ(padding, 960u) << "nothing moves before the first period ends";
  world->Advance(milliseconds(1));
  ASSERT_EQ(s.client->GetCurrentPadding(&padding), kOk);
  EXPECT_EQ(padding, 480u);
  // A zero timeout just polls. The event is auto-reset, so a successful wait also consumes the
  // signal.
  EXPECT_TRUE(s.event->Wait(milliseconds(0))) << "one event per period";
  world->Advance(milliseconds(10));
  ASSERT_EQ(s.client->GetCurrentPadding(&padding), kOk);
  EXPECT_EQ(padding, 0u);

  SimPlayedAudio played = world->PlayedAudio(kSpeakersId);
  ASSERT_EQ(played.bytes.size(), written.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(played.bytes.data(), written.data(), played.bytes.size()), 0);
  EXPECT_EQ(played.totalFrames, 960u);

  // The third period finds nothing queued: its 480 frames count as underrun and are still added to
  // the total, 960 + 480 = 1440.
  world->Advance(milliseconds(10));  // starved: the device plays silence and counts it
  const auto info = world->Streams(kSpeakersId);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].underrunFrames, 480u);
  EXPECT_EQ(info[0].periodsElapsed, 3u);
  EXPECT_EQ(world->PlayedAudio(kSpeakersId).totalFrames, 1440u);
}

TEST_F(ManualWorldTest, RenderBufferCallsMustComeInPairs) {
  SharedStream s = OpenShared(*world, kSpeakersId);
  std::shared_ptr<RenderService> render;
  ASSERT_EQ(s.client->GetRenderService(&render), kOk);
  std::uint8_t* data = nullptr;
  EXPECT_EQ(render->ReleaseBuffer(0, 0), kAudClntOutOfOrder);
  // The grant of 100 frames stays open through the next two refusals. A second GetBuffer is out of
  // order, and releasing 101 frames exceeds the grant, yet neither cancels it, so releasing 100
  // still succeeds.
  ASSERT_EQ(render->GetBuffer(100, &data), kOk);
  EXPECT_EQ(render->GetBuffer(100, &data), kAudClntOutOfOrder);
  EXPECT_EQ(render->ReleaseBuffer(101, 0), kAudClntInvalidSize);
  EXPECT_EQ(render->ReleaseBuffer(100, kBufferFlagSilent), kOk);
  std::shared_ptr<CaptureService> capture;
  // The service must match the direction of the endpoint: a render client cannot hand out a
  // capture service.
  EXPECT_EQ(s.client->GetCaptureService(&capture), kAudClntWrongEndpointType);
}

TEST_F(ManualWorldTest, MicrophoneRecordsItsSine) {
  SharedStream s = OpenShared(*world, kMicrophoneId);
  ASSERT_EQ(s.format.channels, 1);
  std::shared_ptr<CaptureService> capture;
  ASSERT_EQ(s.client->GetCaptureService(&capture), kOk);
  ASSERT_EQ(s.client->Start(), kOk);
  std::vector<float> samples;
  for (int period = 0; period < 50; ++period) {  // half a second
    world->Advance(milliseconds(10));
    // Reading after each step keeps the device buffer from overflowing, so the 50 blocks of 480
    // join into 24000 unbroken samples.
    auto block = ReadAllFloats(*capture, 1);
    EXPECT_EQ(block.size(), 480u);
    samples.insert(samples.end(), block.begin(), block.end());
  }
  float peak = 0.0f;
  int crossings = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    peak = std::max(peak, std::fabs(samples[i]));
    // Zero counts as positive here, so a sample that lands exactly on zero does not produce two
    // crossings.
    if (i > 0 && (samples[i - 1] < 0.0f) != (samples[i] < 0.0f)) ++crossings;
  }
  // At 48 kHz a 440 Hz cycle has about 109 samples, so the nearest one can miss the crest by some
  // 0.00004, well inside the tolerance.
  EXPECT_NEAR(peak, 0.1f, 0.0005f);
  EXPECT_NEAR(crossings, 440, 2) << "440 Hz gives 440 sign changes in half a second";
}

TEST_F(ManualWorldTest, UnreadCaptureOverflowsAndFlagsTheGap) {
  SharedStream s = OpenShared(*world, kMicrophoneId);
  std::shared_ptr<CaptureService> capture;
  ASSERT_EQ(s.client->GetCaptureService(&capture), kOk);
  ASSERT_EQ(s.client->Start(), kOk);
  std::uint8_t* data = nullptr;
  // Starts at 1 so that the check for 0 below proves the call wrote the count even though it
  // returned no data.
  std::uint32_t frames = 1;
  std::uint32_t flags = 0;
  EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags), kAudClntBufferEmpty);
  EXPECT_EQ(frames, 0u);
  // Ten periods make 4800 frames with nobody reading, more than the device buffer keeps.
  world->Advance(milliseconds(100));
  std::vector<std::uint32_t> packetFlags;
  auto samples = ReadAllFloats(*capture, 1, &packetFlags);
  ASSERT_FALSE(packetFlags.empty());
  EXPECT_LT(samples.size(), 10u * 480u) << "the device buffer holds only a few periods";
  // The gap is reported on the first packet that survived, which is where a reader meets the
  // break. The comparison is exact, so no other flag may be set with it.
  EXPECT_EQ(packetFlags.front(), kCaptureFlagDataDiscontinuity);
}

// Plays a constant through Speakers and returns what the loopback endpoint heard.
std::vector<float> PlayAndListen(SimWorld& world, float value, int periods, const WaveFormat* loopbackFormat) {
  SharedStream speakers = OpenShared(world, kSpeakersId);
  std::shared_ptr<RenderService> render;
  EXPECT_EQ(speakers.client->GetRenderService(&render), kOk);

  auto loopback = ActivateClient(world, kSpeakersLoopbackId);
  WaveFormat format;
  EXPECT_EQ(loopback->GetMixFormat(&format), kOk);
  // A given format needs an exclusive stream, whose buffer and period are both 10 ms. Otherwise
  // the loopback shares the endpoint in its mix format and passes 0 as the period.
  if (loopbackFormat) {
    format = *loopbackFormat;
    EXPECT_EQ(loopback->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 100000, 100000, format), kOk);
  } else {
    EXPECT_EQ(loopback->Initialize(ShareMode::Shared, kStreamFlagEventCallback, 100000, 0, format), kOk);
  }
  std::shared_ptr<Event> event;
  EXPECT_EQ(world.CoreAudio()->CreateAutoResetEvent(&event), kOk);
  // The stream is initialised for event callbacks, so it is given its event before Start, although
  // this function reads by polling after each step.
  EXPECT_EQ(loopback->SetEventHandle(event), kOk);
  std::shared_ptr<CaptureService> capture;
  EXPECT_EQ(loopback->GetCaptureService(&capture), kOk);

  EXPECT_EQ(speakers.client->Start(), kOk);
  EXPECT_EQ(loopback->Start(), kOk);
  std::vector<float> heard;
  for (int p = 0; p < periods; ++p) {
    // Written before the clock moves, so the period about to elapse has audio to take.
    WriteFloats(*render, Constant(speakers.bufferFrames * 2u, value), 2);
    world.Advance(milliseconds(10));
    std::uint32_t packet = 0;
    EXPECT_EQ(capture->GetNextPacketSize(&packet), kOk);
    // A step may leave several packets, so this reads until the next size is 0. Each GetBuffer is
    // matched by a release of the full packet before the next size is asked for.
    while (packet > 0) {
      std::uint8_t* data = nullptr;
      std::uint32_t frames = 0;
      std::uint32_t flags = 0;
      EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags), kOk);
      for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * format.channels; ++i) {
        // The multiplication comes first, giving a byte offset: sample 3 of a 32-bit container
        // starts at 3 * 32 / 8 = 12.
        heard.push_back(DecodeSample(data + i * format.bitsPerSample / 8, format));
      }
      EXPECT_EQ(capture->ReleaseBuffer(frames), kOk);
      EXPECT_EQ(capture->GetNextPacketSize(&packet), kOk);
    }
  }
  // Speakers stops: a few periods later the loopback is silent again.
  EXPECT_EQ(speakers.client->Stop(), kOk);
  // Four drained periods, 40 ms, flush what was still on its way. The fifth period, read below,
  // must then be pure silence.
  for (int p = 0; p < 4; ++p) {
    world.Advance(milliseconds(10));
    auto tail = ReadAllFloats(*capture, 0);  // drain without keeping
    (void)tail;
  }
  world.Advance(milliseconds(10));
  std::uint32_t packet = 0;
  EXPECT_EQ(capture->GetNextPacketSize(&packet), kOk);
  std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags), kOk);
  for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * format.channels; ++i) {
    // The loopback still delivers packets while Speakers is stopped, and they decode to exactly
    // zero.
    EXPECT_EQ(DecodeSample(data + i * format.bitsPerSample / 8, format), 0.0f) << "silence while Speakers is idle";
  }
  EXPECT_EQ(capture->ReleaseBuffer(frames), kOk);
  // Only the samples collected while Speakers was playing are returned; the silent tail is checked
  // here and left out.
  return heard;
}

TEST_F(ManualWorldTest, LoopbackHearsWhatSpeakersPlayedOnePeriodLater) {
  const auto heard = PlayAndListen(*world, 0.5f, 10, nullptr);
  // Ten periods of 480 stereo frames give 9600 samples, so the loopback delivers a full period on
  // each step, including the silent first one.
  ASSERT_EQ(heard.size(), 10u * 480u * 2u);
  // The first period is the loopback's slack; the second already carries what Speakers
  // played during the first, and from then on every sample is the played audio.
  for (std::size_t i = 0; i < 480u * 2u; ++i) ASSERT_EQ(heard[i], 0.0f) << i;
  // Index 962 is the left sample of the second frame in the second period. The full sweep starts
  // one period later.
  EXPECT_EQ(heard[480u * 2u + 2u], 0.5f);
  for (std::size_t i = 2u * 480u * 2u; i < heard.size(); ++i) ASSERT_EQ(heard[i], 0.5f) << i;
}

TEST_F(ManualWorldTest, LoopbackConvertsToItsOwnRateAndFormat) {
  const WaveFormat format = MakeExtensibleFormat(44100, 2, 32, 24, false);
  const auto heard = PlayAndListen(*world, 0.25f, 10, &format);
  // 10 ms at 44.1 kHz is 441 frames, against the 480 that Speakers plays in the same time.
  ASSERT_EQ(heard.size(), 10u * 441u * 2u);
  // The first five periods are skipped so that the loopback's slack and the start of the rate
  // conversion do not count. The tolerance leaves room for rounding to 24 bits, about 0.00000012
  // per step.
  for (std::size_t i = 5u * 441u * 2u; i < heard.size(); ++i) ASSERT_NEAR(heard[i], 0.25f, 1e-6) << i;
}

TEST_F(ManualWorldTest, ExclusiveClientWritingTwiceInAPeriodReplacesWhatItQueued) {
  const WaveFormat format = MakeExtensibleFormat(48000, 2, 32, 32, true);
  auto client = ActivateClient(*world, kSpeakersId);
  // 3 ms at 48 kHz is 144 frames, and the exclusive buffer holds just that one period.
  ASSERT_EQ(client->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 30000, 30000, format), kOk);
  std::shared_ptr<Event> event;
  ASSERT_EQ(world->CoreAudio()->CreateAutoResetEvent(&event), kOk);
  ASSERT_EQ(client->SetEventHandle(event), kOk);
  std::shared_ptr<RenderService> render;
  ASSERT_EQ(client->GetRenderService(&render), kOk);
  ASSERT_EQ(client->Start(), kOk);
  WriteFloats(*render, Constant(144 * 2, 0.1f), 2);
  WriteFloats(*render, Constant(144 * 2, 0.2f), 2);  // same period: replaces the first
  std::uint8_t* data = nullptr;
  // The limit is the whole buffer, not the free space: 144 frames were accepted twice, but 145 do
  // not fit. A shared stream with a full buffer refuses even one frame.
  EXPECT_EQ(render->GetBuffer(145, &data), kAudClntBufferTooLarge);
  world->Advance(milliseconds(3));
  const SimPlayedAudio played = world->PlayedAudio(kSpeakersId);
  // A frame is two channels of 4-byte floats, hence 8 bytes per frame.
  ASSERT_EQ(played.bytes.size(), 144u * 8u);
  std::vector<float> samples(144 * 2);
  std::memcpy(samples.data(), played.bytes.data(), played.bytes.size());
  EXPECT_EQ(samples, Constant(144 * 2, 0.2f));
  // The 144 frames of the first write were queued but not played, and are counted as overwritten.
  EXPECT_EQ(world->Streams(kSpeakersId)[0].overwrittenFrames, 144u);
}

TEST_F(ManualWorldTest, ExclusiveUseIsArbitratedBetweenClients) {
  const WaveFormat stereo24 = MakeExtensibleFormat(48000, 2, 32, 24, false);
  auto exclusive = ActivateClient(*world, kSpeakersId);
  ASSERT_EQ(exclusive->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 30000, 30000, stereo24), kOk);
  std::uint32_t frames = 0;
  ASSERT_EQ(exclusive->GetBufferSize(&frames), kOk);
  EXPECT_EQ(frames, 144u) << "3 ms at 48 kHz";

  auto shared = ActivateClient(*world, kSpeakersId);
  WaveFormat mix;
  ASSERT_EQ(shared->GetMixFormat(&mix), kOk);
  EXPECT_EQ(shared->Initialize(ShareMode::Shared, kStreamFlagEventCallback, 100000, 0, mix), kAudClntDeviceInUse);
  // This drops the test's only reference to the exclusive client, which frees the endpoint. The
  // refused shared client was not used up by its failure and can initialise on the second try.
  exclusive.reset();
  EXPECT_EQ(shared->Initialize(ShareMode::Shared, kStreamFlagEventCallback, 100000, 0, mix), kOk);

  auto second = ActivateClient(*world, kSpeakersId);
  // The rule works both ways: an open shared stream keeps an exclusive one out.
  EXPECT_EQ(second->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 30000, 30000, stereo24),
            kAudClntDeviceInUse);
}

TEST_F(ManualWorldTest, ConfiguredRefusalsComeBackWithTheirStatus) {
  const WaveFormat stereo24 = MakeExtensibleFormat(48000, 2, 32, 24, false);
  // The flag makes the endpoint count as taken although no client in this test has opened a stream
  // on it.
  world->UpdateEndpoint(kSpeakersId, [](SimEndpointConfig& c) { c.inUse = true; });
  auto client = ActivateClient(*world, kSpeakersId);
  EXPECT_EQ(client->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 30000, 30000, stereo24),
            kAudClntDeviceInUse);

  // The same client is kept throughout, so it has to notice configuration changes made after its
  // activation, and these refusals must leave it uninitialised.
  world->UpdateEndpoint(kSpeakersId, [](SimEndpointConfig& c) {
    c.inUse = false;
    c.exclusiveAllowed = false;
  });
  EXPECT_EQ(client->IsFormatSupported(ShareMode::Exclusive, stereo24), kAudClntExclusiveModeNotAllowed);
  EXPECT_EQ(client->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 30000, 30000, stereo24),
            kAudClntExclusiveModeNotAllowed);
  // This request has two things wrong, a forbidden mode and a period that is too short. The mode
  // is reported first; the same call below gets the period error once exclusive use is allowed.
  EXPECT_EQ(client->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 20000, 20000, stereo24),
            kAudClntExclusiveModeNotAllowed);

  world->UpdateEndpoint(kSpeakersId, [](SimEndpointConfig& c) { c.exclusiveAllowed = true; });
  EXPECT_EQ(client->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 20000, 20000, stereo24),
            kAudClntInvalidDevicePeriod)
      << "below the minimum period";
  // The period is valid again, so the unlisted layout of 32 valid integer bits is the only reason
  // left to refuse.
  EXPECT_EQ(client->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 30000, 30000,
                               MakeExtensibleFormat(48000, 2, 32, 32, false)),
            kAudClntUnsupportedFormat);
}

TEST_F(ManualWorldTest, UnalignedExclusiveBufferNeedsAFreshClientWithTheAlignedPeriod) {
  world->UpdateEndpoint(kSpeakersId, [](SimEndpointConfig& c) { c.alignmentFrames = 64; });
  const WaveFormat stereo24 = MakeExtensibleFormat(48000, 2, 32, 24, false);
  auto client = ActivateClient(*world, kSpeakersId);
  // 144 frames is 2.25 blocks of 64. Rounded up to 3 blocks it is 192 frames, which at 48 kHz
  // lasts 4 ms, the 40000 used below.
  EXPECT_EQ(client->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 30000, 30000, stereo24),
            kAudClntBufferSizeNotAligned);
  std::uint32_t aligned = 0;
  // After this particular failure the client can still be asked for its buffer size, and it
  // answers with the aligned size to retry with.
  ASSERT_EQ(client->GetBufferSize(&aligned), kOk);
  EXPECT_EQ(aligned, 192u);
  // The client counts as initialised despite the failure, so even the right period is refused on
  // it.
  EXPECT_EQ(client->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 40000, 40000, stereo24),
            kAudClntAlreadyInitialized);
  // The first client is still alive here, so its failed attempt must not hold the endpoint against
  // the new one.
  auto fresh = ActivateClient(*world, kSpeakersId);
  ASSERT_EQ(fresh->Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 40000, 40000, stereo24), kOk);
  std::uint32_t frames = 0;
  ASSERT_EQ(fresh->GetBufferSize(&frames), kOk);
  EXPECT_EQ(frames, 192u);
}

TEST_F(ManualWorldTest, LowLatencySharedStreamsUseAValidEnginePeriod) {
  auto client = ActivateClient(*world, kSpeakersId);
  ASSERT_TRUE(client->HasLowLatency());
  WaveFormat mix;
  ASSERT_EQ(client->GetMixFormat(&mix), kOk);
  std::uint32_t def = 0, fundamental = 0, minimum = 0, maximum = 0;
  ASSERT_EQ(client->GetSharedModeEnginePeriod(mix, &def, &fundamental, &minimum, &maximum), kOk);
  // These values are frames at 48 kHz: the default and maximum are 10 ms, the step is 1 ms and the
  // minimum is 3 ms.
  EXPECT_EQ(def, 480u);
  EXPECT_EQ(fundamental, 48u);
  EXPECT_EQ(minimum, 144u);
  EXPECT_EQ(maximum, 480u);
  // 96 is a multiple of 48 but below the minimum of 144. 150 is within the range but leaves 6 over
  // after three steps of 48. Both refusals leave the client free to try again with 144.
  EXPECT_EQ(client->InitializeSharedAudioStream(kStreamFlagEventCallback, 96, mix), kInvalidArg);
  EXPECT_EQ(client->InitializeSharedAudioStream(kStreamFlagEventCallback, 150, mix), kInvalidArg);
  ASSERT_EQ(client->InitializeSharedAudioStream(kStreamFlagEventCallback, 144, mix), kOk);
  std::uint32_t frames = 0;
  ASSERT_EQ(client->GetBufferSize(&frames), kOk);
  EXPECT_EQ(frames, 144u);

  auto headphones = ActivateClient(*world, kHeadphonesId);
  EXPECT_FALSE(headphones->HasLowLatency());
  // Without the low-latency interface the call fails as such, even though 144 was a valid period
  // on Speakers.
  EXPECT_EQ(headphones->InitializeSharedAudioStream(kStreamFlagEventCallback, 144, mix), kNoInterface);
}

// What a stream reports past its buffer is its period plus the endpoint's device latency,
// fixed once the client is initialised; an uninitialised client has nothing to report.
TEST_F(ManualWorldTest, StreamLatencyIsThePeriodPlusTheDevicesOwn) {
  world->UpdateEndpoint(kSpeakersId, [](SimEndpointConfig& c) { c.deviceLatency = 25000; });
  const WaveFormat stereo24 = MakeExtensibleFormat(48000, 2, 32, 24, false);
  struct Case {
    const char* what;
    // Each case brings its own way to initialise, so one loop can check all three kinds of stream.
    std::function<Status(AudioClient&, const WaveFormat& mix)> initialize;
    std::int64_t latency;
  };
  // Expected totals are 125000, 65000 and 55000. The 20 ms buffer of the first case does not enter
  // its sum, and 144 frames at 48 kHz make the 30000 of the last.
  const Case cases[] = {
      {"shared: the 10 ms engine period under a 20 ms buffer",
       [](AudioClient& c, const WaveFormat& mix) {
         return c.Initialize(ShareMode::Shared, kStreamFlagEventCallback, 200000, 0, mix);
       },
       100000 + 25000},
      {"exclusive: a 4 ms buffer, one period",
       [&](AudioClient& c, const WaveFormat&) {
         return c.Initialize(ShareMode::Exclusive, kStreamFlagEventCallback, 40000, 40000, stereo24);
       },
       40000 + 25000},
      {"low-latency shared: 144 frames",
       [](AudioClient& c, const WaveFormat& mix) {
         return c.InitializeSharedAudioStream(kStreamFlagEventCallback, 144, mix);
       },
       30000 + 25000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The client is released at the end of each round, which frees Speakers before the exclusive
    // case needs it.
    auto client = ActivateClient(*world, kSpeakersId);
    std::int64_t latency = -1;
    EXPECT_EQ(client->GetStreamLatency(&latency), kAudClntNotInitialized);
    WaveFormat mix;
    ASSERT_EQ(client->GetMixFormat(&mix), kOk);
    ASSERT_EQ(c.initialize(*client, mix), kOk);
    ASSERT_EQ(client->GetStreamLatency(&latency), kOk);
    EXPECT_EQ(latency, c.latency);
    // If the latency were read live, the first case would now report 190000 instead of 125000.
    world->UpdateEndpoint(kSpeakersId, [](SimEndpointConfig& e) { e.deviceLatency = 90000; });
    ASSERT_EQ(client->GetStreamLatency(&latency), kOk);
    EXPECT_EQ(latency, c.latency) << "a stream keeps the latency it was initialised with";
    // The world is shared by the cases, so the device latency is put back before the next client
    // initialises.
    world->UpdateEndpoint(kSpeakersId, [](SimEndpointConfig& e) { e.deviceLatency = 25000; });
  }
}

TEST_F(ManualWorldTest, InvalidatedEndpointFailsEveryBufferCall) {
  SharedStream s = OpenShared(*world, kSpeakersId);
  std::shared_ptr<RenderService> render;
  ASSERT_EQ(s.client->GetRenderService(&render), kOk);
  ASSERT_EQ(s.client->Start(), kOk);
  world->Advance(milliseconds(10));
  ASSERT_TRUE(world->InvalidateEndpoint(kSpeakersId));
  std::uint8_t* data = nullptr;
  EXPECT_EQ(render->GetBuffer(10, &data), kAudClntDeviceInvalidated);
  // No buffer is held, which on a working endpoint gives an out-of-order status; the invalidated
  // state is reported ahead of it.
  EXPECT_EQ(render->ReleaseBuffer(0, 0), kAudClntDeviceInvalidated);
  std::uint32_t padding = 0;
  EXPECT_EQ(s.client->GetCurrentPadding(&padding), kAudClntDeviceInvalidated);
  // Uses up any signal left from the period before the invalidation, so the wait below can succeed
  // only on a new one.
  while (s.event->Wait(milliseconds(0))) {
  }
  world->Advance(milliseconds(10));
  EXPECT_TRUE(s.event->Wait(milliseconds(0))) << "events keep coming so the client notices";

  auto system = world->CoreAudio();
  std::shared_ptr<DeviceEnumerator> enumerator;
  ASSERT_EQ(system->CreateDeviceEnumerator(&enumerator), kOk);
  std::shared_ptr<Endpoint> endpoint;
  // An invalidated endpoint can still be looked up by its id. It is the state and the refused
  // activation that reveal the loss.
  ASSERT_EQ(enumerator->GetEndpoint(kSpeakersId, &endpoint), kOk);
  std::uint32_t state = 0;
  ASSERT_EQ(endpoint->GetState(&state), kOk);
  EXPECT_EQ(state, kDeviceStateUnplugged);
  std::shared_ptr<AudioClient> client;
  EXPECT_EQ(endpoint->Activate(&client), kAudClntDeviceInvalidated);

  ASSERT_TRUE(world->RestoreEndpoint(kSpeakersId));
  // The endpoint object obtained during the outage works again after the restore, with no new
  // lookup.
  EXPECT_EQ(endpoint->Activate(&client), kOk);
}

TEST_F(ManualWorldTest, BurstingAndLateEndpointsMoveAudioOffTheirPeriods) {
  // A burst of 3 holds periods back until three are due, then runs them together: none at 20 ms,
  // all three at 30 ms. A scale of 2.0 stretches the 10 ms period to 20 ms, so the second one is
  // not due until 40 ms.
  world->UpdateEndpoint(kSpeakersId, [](SimEndpointConfig& c) { c.eventTiming.eventBurst = 3; });
  world->UpdateEndpoint(kHeadphonesId, [](SimEndpointConfig& c) { c.eventTiming.eventIntervalScale = 2.0; });
  SharedStream bursting = OpenShared(*world, kSpeakersId);
  SharedStream late = OpenShared(*world, kHeadphonesId);
  ASSERT_EQ(bursting.client->Start(), kOk);
  ASSERT_EQ(late.client->Start(), kOk);
  world->Advance(milliseconds(20));
  EXPECT_EQ(world->Streams(kSpeakersId)[0].periodsElapsed, 0u) << "the burst is still being held back";
  EXPECT_EQ(world->Streams(kSpeakersId)[0].eventsSignalled, 0u);
  EXPECT_EQ(world->Streams(kHeadphonesId)[0].periodsElapsed, 1u) << "a late device does one period per 20 ms";
  EXPECT_EQ(world->Streams(kHeadphonesId)[0].eventsSignalled, 1u);
  world->Advance(milliseconds(10));
  EXPECT_EQ(world->Streams(kSpeakersId)[0].periodsElapsed, 3u);
  EXPECT_EQ(world->Streams(kSpeakersId)[0].eventsSignalled, 3u);
  EXPECT_EQ(world->Streams(kHeadphonesId)[0].periodsElapsed, 1u);
  // The extra event signals the client without moving audio: the signal count goes from 1 to 2
  // while the period count stays at 1.
  world->FireExtraEvent(kHeadphonesId);
  EXPECT_EQ(world->Streams(kHeadphonesId)[0].periodsElapsed, 1u);
  EXPECT_EQ(world->Streams(kHeadphonesId)[0].eventsSignalled, 2u);
  EXPECT_TRUE(late.event->Wait(milliseconds(0)));
}

TEST_F(ManualWorldTest, InjectedFaultsSkipCountAndExpire) {
  // The skip is used up before the failures start: call 1 passes, calls 2 and 3 fail, and call 4
  // passes because both failures are spent.
  world->InjectFault(kSpeakersId, SimOp::GetMixFormat, kFail, /*times=*/2, /*skip=*/1);
  auto client = ActivateClient(*world, kSpeakersId);
  WaveFormat mix;
  EXPECT_EQ(client->GetMixFormat(&mix), kOk);
  EXPECT_EQ(client->GetMixFormat(&mix), kFail);
  EXPECT_EQ(client->GetMixFormat(&mix), kFail);
  EXPECT_EQ(client->GetMixFormat(&mix), kOk);
}

}  // namespace
