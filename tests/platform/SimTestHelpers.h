/*
 * Gives the platform tests short ways to open streams, move float audio and record notifications
 * in a virtual world. ActivateClient goes from the world's audio system through an enumerator and
 * an endpoint to a client, and OpenShared builds a ready but not started stream on top of it. The
 * test then fetches a render or capture service from that client and passes it to WriteFloats or
 * ReadAllFloats. A problem on the way is reported as a gtest failure in the calling test.
 */
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/coreaudio/CoreAudioSystem.h"
#include "platform/sim/SimWorld.h"
#include "support/SimEndpoints.h"

namespace simtest {

using namespace platform::coreaudio;
using namespace platform::sim;
using testsupport::CaptureEndpoint;
using testsupport::RenderEndpoint;

// An audio client on an endpoint of `world`, asserted to activate.
inline std::shared_ptr<AudioClient> ActivateClient(SimWorld& world, const std::string& id) {
  auto system = world.CoreAudio();
  std::shared_ptr<DeviceEnumerator> enumerator;
  // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns one. After a failed lookup the result is a null client.
  EXPECT_EQ(system->CreateDeviceEnumerator(&enumerator), kOk);
  std::shared_ptr<Endpoint> endpoint;
  EXPECT_EQ(enumerator->GetEndpoint(id, &endpoint), kOk);
  std::shared_ptr<AudioClient> client;
  if (endpoint) {
    EXPECT_EQ(endpoint->Activate(&client), kOk);
  }
  return client;
}

// A client initialised in shared mode on the mix format, with its event set.
struct SharedStream {
  std::shared_ptr<AudioClient> client;
  std::shared_ptr<Event> event;
  WaveFormat format;
  std::uint32_t bufferFrames = 0;
};

// Durations are in units of 100 ns, so the default 100000 asks for 10 ms, which is 480 frames at
// 48000 Hz. The stream is left stopped so that a test can fill the buffer before Start.
inline SharedStream OpenShared(SimWorld& world, const std::string& id, std::int64_t bufferDuration = 100000) {
  SharedStream s;
  s.client = ActivateClient(world, id);
  EXPECT_EQ(s.client->GetMixFormat(&s.format), kOk);
  EXPECT_EQ(s.client->Initialize(ShareMode::Shared, kStreamFlagEventCallback, bufferDuration, 0, s.format), kOk);
  EXPECT_EQ(world.CoreAudio()->CreateAutoResetEvent(&s.event), kOk);
  EXPECT_EQ(s.client->SetEventHandle(s.event), kOk);
  EXPECT_EQ(s.client->GetBufferSize(&s.bufferFrames), kOk);
  return s;
}

// Writes float frames through a render service (the format must be 32-bit float).
inline void WriteFloats(RenderService& service, const std::vector<float>& samples, std::uint16_t channels) {
  // The sample count must be a multiple of `channels`, because the copy below takes the whole
  // vector. For example, 960 samples on 2 channels make 480 frames and 3840 bytes.
  const auto frames = static_cast<std::uint32_t>(samples.size() / channels);
  std::uint8_t* data = nullptr;
  ASSERT_EQ(service.GetBuffer(frames, &data), kOk);
  std::memcpy(data, samples.data(), samples.size() * sizeof(float));
  ASSERT_EQ(service.ReleaseBuffer(frames, 0), kOk);
}

// Reads every packet waiting on a capture service as floats (32-bit float format).
inline std::vector<float> ReadAllFloats(CaptureService& service, std::uint16_t channels,
                                        std::vector<std::uint32_t>* flags = nullptr) {
  std::vector<float> out;
  std::uint32_t packet = 0;
  EXPECT_EQ(service.GetNextPacketSize(&packet), kOk);
  // A packet size of 0 means nothing is waiting. The size is asked for again after each release,
  // so packets that arrive during the loop are read too.
  while (packet > 0) {
    std::uint8_t* data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t f = 0;
    EXPECT_EQ(service.GetBuffer(&data, &frames, &f), kOk);
    const auto* samples = reinterpret_cast<const float*>(data);
    out.insert(out.end(), samples, samples + static_cast<std::size_t>(frames) * channels);
    // Adds one entry per packet, not per frame.
    if (flags) flags->push_back(f);
    EXPECT_EQ(service.ReleaseBuffer(frames), kOk);
    EXPECT_EQ(service.GetNextPacketSize(&packet), kOk);
  }
  return out;
}

// Records notifications as text lines.
class RecordingNotificationClient : public NotificationClient {
 public:
  Status OnDeviceStateChanged(const std::string& id, std::uint32_t state) override {
    Add("state " + id + " " + std::to_string(state));
    return kOk;
  }
  Status OnDeviceAdded(const std::string& id) override {
    Add("added " + id);
    return kOk;
  }
  Status OnDeviceRemoved(const std::string& id) override {
    Add("removed " + id);
    return kOk;
  }
  Status OnDefaultDeviceChanged(Direction flow, Role role, const std::string& id) override {
    // The role is written as its number, so a communications default moving to r2 reads "default
    // render 2 r2".
    Add(std::string("default ") + (flow == Direction::Render ? "render " : "capture ") +
        std::to_string(static_cast<int>(role)) + " " + id);
    return kOk;
  }
  Status OnPropertyValueChanged(const std::string& id, const PropertyKey& key) override {
    Add("property " + id + " " + key.formatId + "," + std::to_string(key.propertyId));
    return kOk;
  }
  // Hands over the lines recorded so far and leaves the list empty, so the next call returns only
  // what came after this one.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(lines_);
  }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Guards `lines_`, since callbacks may arrive on another thread than the one that calls Take.
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace simtest
