/*
 * Runs the AudioGraph backend's device listing against simulated endpoints, so devices can be
 * added, unplugged or made to fail without hardware. Each test builds its own rig and lists
 * through the two helpers below. Device lists are mostly compared whole, so order, names, default
 * flags and direction all count.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "AudioGraphRig.h"
#include "backends/HiddenEndpoints.h"
#include "platform/coreaudio/WaveFormat.h"
#include "platform/sim/audiograph/SimAudioGraphFaults.h"

namespace audiograph_test {
namespace {

using platform::sim::SimEndpointConfig;
using platform::sim::SimGraphOp;

std::vector<AudioDeviceInfo> Render(Rig& rig) { return rig.backend->ListRenderDevices(); }
std::vector<AudioDeviceInfo> Capture(Rig& rig) { return rig.backend->ListCaptureDevices(); }

TEST(AudioGraphDevices, ListsEndpointIdsNamesAndDefaultsLikeCoreAudio) {
  Rig rig;
  EXPECT_EQ(Render(rig), (std::vector<AudioDeviceInfo>{
                             {kSpeakersId, "Speakers (Virtual)", true, "render"},
                             {kHeadphonesId, "Headphones (Virtual)", false, "render"},
                         }));
  EXPECT_EQ(Capture(rig), (std::vector<AudioDeviceInfo>{
                              {kMicrophoneId, "Microphone (Virtual)", true, "capture"},
                              {kSpeakersLoopbackId, "Speakers Loopback (Virtual)", false, "capture"},
                          }));
}

TEST(AudioGraphDevices, FollowsTheWorldHidesCompanionHardwareAndFallsBackToTheItemName) {
  Rig rig;
  char hidden[64];
  // Built from the shared id constants, so the case follows them if they change. Each id is padded
  // to four hex digits, giving 29 characters, well inside the buffer.
  std::snprintf(hidden, sizeof hidden, "\\\\?\\USB#VID_%04X&PID_%04X#5&1", kHiddenUsbVendorId, kHiddenUsbProductIds[1]);
  SimEndpointConfig companion = testsupport::RenderEndpoint("{0.0.0.00000000}.{companion}", "Companion");
  companion.hardwareId = hidden;
  rig.world->AddEndpoint(companion);
  rig.world->AddEndpoint(testsupport::RenderEndpoint("{0.0.0.00000000}.{unnamed}", ""));
  rig.world->InvalidateEndpoint(kSpeakersId);  // unplugged: gone, and the default moves on
  const auto devices = Render(rig);
  // The companion is absent, the endpoint with an empty name shows the substitute one, and the
  // headphones have taken over the default flag.
  EXPECT_EQ(devices, (std::vector<AudioDeviceInfo>{
                         {kHeadphonesId, "Headphones (Virtual)", true, "render"},
                         {"{0.0.0.00000000}.{unnamed}", "Audio Endpoint", false, "render"},
                     }));
}

TEST(AudioGraphDevices, EnumerationFailureIsLoggedAndGivesWhatWasFound) {
  Rig rig;
  // The cast is needed because the code exceeds the largest signed 32-bit value. One enumeration
  // uses the fault up, which the last check relies on.
  rig.graphs->Faults().Throw(SimGraphOp::FindAll, static_cast<std::int32_t>(0x80070015u), "The device is not ready.");
  std::vector<AudioDeviceInfo> devices;
  const auto lines = LogLines([&] { devices = Render(rig); });
  EXPECT_TRUE(devices.empty());
  // Comparing all captured lines also rules out a second warning for the same failure.
  EXPECT_EQ(lines,
            std::vector<std::string>{"WARN  AudioGraphBackend: device enumeration failed: The device is not ready."});
  EXPECT_EQ(Render(rig).size(), 2u);  // the next enumeration works again
}

}  // namespace
}  // namespace audiograph_test
