/*
 * Checks that the list of backends offered to the user and the functions that build them agree on
 * ids. The registry is compared by position, each creator is tried with its own and foreign ids,
 * and the combined factory is run over the whole registry. An id has to match exactly, and one
 * that nobody owns yields an empty result instead of a default backend.
 */
#include <gtest/gtest.h>

#include "backends/BackendFactory.h"
#include "backends/audiograph/AudioGraphRegistration.h"
#include "backends/wasapi/WasapiBackend.h"
#include "backends/wasapi/WasapiRegistration.h"
#if defined(__linux__)
#include "backends/pulse/PulseRegistration.h"
#endif

namespace {

TEST(BackendRegistry, ListsTheFourBackendsInOrder) {
  const auto registry = BuildBackendRegistry();
#if defined(__linux__)
  // Linux offers the real sound servers after the four.
  ASSERT_EQ(registry.size(), 5u);
  EXPECT_EQ(registry[4].id, "pulse");
  EXPECT_EQ(registry[4].displayName, "PulseAudio");
#else
  ASSERT_EQ(registry.size(), 4u);
#endif
  const std::pair<const char*, const char*> expected[] = {
      {"wasapi_exclusive", "WASAPI (Exclusive)"},
      {"wasapi_shared", "WASAPI (Shared)"},
      {"wasapi_shared_lowlatency", "WASAPI (Shared, Low Latency)"},
      {"audiograph", "Windows AudioGraph (Low Latency)"},
  };
  // The size was asserted first, so a short registry ends the test before this loop can index past
  // its end.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(registry[i].id, expected[i].first);
    EXPECT_EQ(registry[i].displayName, expected[i].second);
  }
}

TEST(BackendFactoryTest, WasapiCreatorBuildsExactlyItsThreeIdsInTheirModes) {
  const std::pair<const char*, const char*> built[] = {{"wasapi_exclusive", "exclusive"},
                                                       {"wasapi_shared", "shared"},
                                                       {"wasapi_shared_lowlatency", "shared/low-latency"}};
  for (const auto& [id, mode] : built) {
    auto backend = CreateWasapiBackend(id);
    ASSERT_TRUE(backend) << id;
    // The creator returns a general backend pointer; the cast proves the concrete type and gives
    // access to ModeName.
    auto* wasapi = dynamic_cast<WasapiBackend*>(backend.get());
    ASSERT_NE(wasapi, nullptr) << id;
    EXPECT_STREQ(wasapi->ModeName(), mode);
  }
  // Wrong case, stray spaces, shortened and lengthened ids must all fail, and so must
  // "audiograph", which is valid but belongs to another creator.
  for (const char* id : {"WASAPI_EXCLUSIVE", "Wasapi_shared", "wasapi_shared ", " wasapi_shared", "wasapi",
                         "wasapi_shared_low", "wasapi_exclusivex", "", "unknown", "audiograph"}) {
    EXPECT_FALSE(CreateWasapiBackend(id)) << "'" << id << "'";
  }
}

TEST(BackendFactoryTest, FactoryBuildsRegistryIdsOnlyWithWasapiFirst) {
  const BackendFactory factory = MakeBackendFactory();
  for (const auto& descriptor : BuildBackendRegistry()) {
    auto backend = factory(descriptor.id);
    const bool isWasapi = dynamic_cast<WasapiBackend*>(backend.get()) != nullptr;
    // rfind with position 0 can match only at the start, so this is a prefix test: true for the
    // three WASAPI ids, false for the others.
    EXPECT_EQ(isWasapi, descriptor.id.rfind("wasapi_", 0) == 0) << descriptor.id;
    // An audio graph may be absent on the machine running the test, so a null backend is accepted
    // for that id alone.
    if (descriptor.id != "audiograph") {
      EXPECT_TRUE(backend) << descriptor.id;
    }
    // The direct creator must agree with the factory for "audiograph", whether or not the system
    // has one, and must refuse every other registry id.
    EXPECT_EQ(static_cast<bool>(CreateAudioGraphBackend(descriptor.id)),
              static_cast<bool>(backend) && descriptor.id == "audiograph")
        << descriptor.id;
#if defined(__linux__)
    EXPECT_EQ(static_cast<bool>(CreatePulseBackend(descriptor.id, {})), descriptor.id == "pulse") << descriptor.id;
#endif
  }
  for (const char* id : {"AUDIOGRAPH", "audiograph ", "audio", "WASAPI_SHARED", "", "wasapi_shared_lowlatency2",
                         "PULSE", "pulse ", "pulseaudio"}) {
    EXPECT_FALSE(factory(id)) << "'" << id << "'";
  }
}

}  // namespace
