/*
 * Describes the virtual audio devices that stand in for real ones and builds worlds from them. The
 * endpoints are first made as plain configs; CreateDefaultWorld adds them to a new world in list
 * order, and DefaultWorld keeps one such world for the whole process. DefaultCoreAudioSystem
 * returns that world's audio system, so callers that use it share the same devices.
 */
#include "platform/sim/DefaultWorld.h"

#include <mutex>

#include "platform/coreaudio/CoreAudioSystem.h"

namespace platform::sim {

using coreaudio::MakeExtensibleFormat;

namespace {

// Container bits, valid bits, float flag. kS24In32 has 24 valid bits in a 32-bit container, so a
// plain 32-bit integer format does not match it.
constexpr SimSampleLayout kS16{16, 16, false};
constexpr SimSampleLayout kS24In32{32, 24, false};
constexpr SimSampleLayout kF32{32, 32, true};

SimEndpointConfig Base(const char* id, const char* name, Direction direction, std::uint32_t mixRate,
                       std::uint16_t mixChannels, const char* hardware) {
  SimEndpointConfig c;
  c.id = id;
  c.name = name;
  c.direction = direction;
  c.mixFormat = MakeExtensibleFormat(mixRate, mixChannels, 32, 32, true);
  c.defaultPeriod = 100000;  // 10 ms
  c.minimumPeriod = 30000;   // 3 ms
  c.hardwareId = hardware;
  return c;
}

}  // namespace

std::vector<SimEndpointConfig> DefaultWorldEndpoints() {
  const SimEnginePeriods lowLatency{480, 48, 144, 480};

  SimEndpointConfig speakers =
      Base(kSpeakersId, "Speakers (Virtual)", Direction::Render, 48000, 2, "\\\\?\\ROOT#VIRTUALAUDIO#0000#{speakers}");
  // One rule of rates, channel counts and layouts. Any combination of the three is accepted, here
  // 3 x 2 x 3 = 18 formats.
  speakers.exclusiveFormats = {{{44100, 48000, 96000}, {1, 2}, {kS16, kS24In32, kF32}}};
  speakers.lowLatency = lowLatency;

  SimEndpointConfig headphones = Base(kHeadphonesId, "Headphones (Virtual)", Direction::Render, 44100, 2,
                                      "\\\\?\\ROOT#VIRTUALAUDIO#0000#{headphones}");
  headphones.exclusiveFormats = {{{44100, 48000}, {2}, {kS16, kF32}}};

  SimEndpointConfig microphone = Base(kMicrophoneId, "Microphone (Virtual)", Direction::Capture, 48000, 1,
                                      "\\\\?\\ROOT#VIRTUALAUDIO#0000#{microphone}");
  microphone.exclusiveFormats = {{{44100, 48000}, {1}, {kS16, kS24In32, kF32}}};
  microphone.lowLatency = lowLatency;
  microphone.signal = SimSignal::Sine(440.0, 0.1);

  SimEndpointConfig loopback = Base(kSpeakersLoopbackId, "Speakers Loopback (Virtual)", Direction::Capture, 48000, 2,
                                    "\\\\?\\ROOT#VIRTUALAUDIO#0000#{loopback}");
  loopback.exclusiveFormats = {{{44100, 48000, 96000}, {2}, {kS24In32, kF32}}};
  loopback.lowLatency = lowLatency;
  // Tied to the speakers by id; both endpoints mix at 48000 Hz with 2 channels.
  loopback.signal = SimSignal::LoopbackOf(kSpeakersId);

  return {speakers, headphones, microphone, loopback};
}

std::shared_ptr<SimWorld> CreateDefaultWorld(SimWorld::ClockMode mode) {
  auto world = SimWorld::Create(mode);
  for (auto& endpoint : DefaultWorldEndpoints()) world->AddEndpoint(std::move(endpoint));
  return world;
}

std::shared_ptr<SimWorld> DefaultWorld() {
  static std::once_flag once;
  static std::shared_ptr<SimWorld> world;
  // Concurrent first callers wait here until the world is built. If building throws, the next call
  // tries again.
  std::call_once(once, [] { world = CreateDefaultWorld(); });
  return world;
}

}  // namespace platform::sim

namespace platform::coreaudio {

std::shared_ptr<CoreAudioSystem> DefaultCoreAudioSystem() { return sim::DefaultWorld()->CoreAudio(); }

}  // namespace platform::coreaudio
