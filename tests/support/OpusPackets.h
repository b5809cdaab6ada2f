#pragma once

// Opus packets of a test signal, encoded by libopus, and a bare NetEq set up like the
// jitter buffer's: what the jitter buffer's output and allocations are compared against.

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/neteq/neteq.h"
#include "api/rtp_headers.h"
#include "engine/OpusJitterBuffer.h"
#include "modules/audio_coding/neteq/default_neteq_factory.h"
#include "system_wrappers/include/clock.h"

namespace testsupport {

constexpr int kRate = 48000;
constexpr size_t kPacketFrames = 960;  // 20 ms packets
constexpr size_t kBlockFrames = 480;   // one NetEq output block, 10 ms

// Stereo test signal, by absolute sample index.
using Signal = std::function<std::pair<float, float>(int64_t)>;

inline Signal Tone(float amplitude, double hz, double rightHz = 0, float rightAmplitude = 0) {
  if (rightHz == 0) {
    rightHz = hz;
    rightAmplitude = amplitude;
  }
  return [=](int64_t t) {
    const double phase = 2 * std::numbers::pi * static_cast<double>(t) / kRate;
    return std::pair<float, float>(static_cast<float>(amplitude * std::sin(hz * phase)),
                                   static_cast<float>(rightAmplitude * std::sin(rightHz * phase)));
  };
}

// `signal`, with silence over the sample ranges [from, to).
inline Signal WithGaps(Signal signal, std::vector<std::pair<int64_t, int64_t>> gaps) {
  return [=](int64_t t) {
    for (const auto& [from, to] : gaps) {
      if (t >= from && t < to) return std::pair<float, float>(0.0f, 0.0f);
    }
    return signal(t);
  };
}

struct Packet {
  uint16_t seq = 0;
  uint32_t ts = 0;
  std::vector<uint8_t> payload;
};

// Encodes a signal into consecutive 20 ms stereo Opus packets with libopus.
// The low-delay CELT mode at a high rate keeps the decoded silences clean.
class OpusPacketSource {
 public:
  explicit OpusPacketSource(Signal signal, uint16_t firstSeq = 0, uint32_t firstTs = 0)
      : signal_(std::move(signal)), seq_(firstSeq), ts_(firstTs) {
    int error = 0;
    encoder_ = opus_encoder_create(kRate, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    EXPECT_EQ(error, OPUS_OK);
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(510000));
  }
  ~OpusPacketSource() { opus_encoder_destroy(encoder_); }
  OpusPacketSource(const OpusPacketSource&) = delete;
  OpusPacketSource& operator=(const OpusPacketSource&) = delete;

  Packet Next() {
    std::vector<float> pcm(kPacketFrames * 2);
    for (size_t i = 0; i < kPacketFrames; ++i) {
      const auto [left, right] = signal_(sample_ + static_cast<int64_t>(i));
      pcm[2 * i] = left;
      pcm[2 * i + 1] = right;
    }
    Packet packet;
    packet.seq = seq_++;
    packet.ts = ts_;
    packet.payload.resize(1500);
    const int bytes = opus_encode_float(encoder_, pcm.data(), kPacketFrames, packet.payload.data(),
                                        static_cast<opus_int32>(packet.payload.size()));
    EXPECT_GT(bytes, 0);
    packet.payload.resize(static_cast<size_t>(std::max(bytes, 0)));
    ts_ += kPacketFrames;
    sample_ += kPacketFrames;
    return packet;
  }

 private:
  Signal signal_;
  OpusEncoder* encoder_ = nullptr;
  uint16_t seq_;
  uint32_t ts_;
  int64_t sample_ = 0;
};

inline void Insert(OpusJitterBuffer& jb, const Packet& p) {
  jb.Insert(p.seq, p.ts, p.payload.data(), p.payload.size());
}

// A bare NetEq set up like the jitter buffer's: its output is the decoded
// audio before conversion and fade, to compare the jitter buffer against.
class ReferenceNetEq {
 public:
  explicit ReferenceNetEq(int delayMs) {
    webrtc::NetEq::Config config;
    config.sample_rate_hz = kRate;
    neteq_ =
        webrtc::DefaultNetEqFactory().CreateNetEq(config, webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(),
                                                  webrtc::Clock::GetRealTimeClock());
    EXPECT_TRUE(neteq_->RegisterPayloadType(111, webrtc::SdpAudioFormat("opus", kRate, 2, {{"stereo", "1"}})));
    neteq_->SetMinimumDelay(0);
    neteq_->SetMaximumDelay(delayMs);
    neteq_->SetMinimumDelay(delayMs);
  }

  void Insert(const Packet& p) {
    webrtc::RTPHeader header;
    header.payloadType = 111;
    header.sequenceNumber = p.seq;
    header.timestamp = p.ts;
    header.ssrc = 1;
    neteq_->InsertPacket(header, rtc::ArrayView<const uint8_t>(p.payload.data(), p.payload.size()));
  }

  // One 10 ms block appended as (left, right) frames; a mono block repeats its channel.
  void GetBlock(std::vector<std::array<int16_t, 2>>& frames) {
    bool muted = false;
    ASSERT_EQ(neteq_->GetAudio(&frame_, &muted), 0);
    ASSERT_FALSE(muted);
    const size_t c = frame_.num_channels_;
    ASSERT_TRUE(c == 1 || c == 2);
    for (size_t i = 0; i < frame_.samples_per_channel_; ++i) {
      frames.push_back({frame_.data()[i * c], frame_.data()[i * c + c - 1]});
    }
  }

  webrtc::AudioFrame& frame() { return frame_; }
  webrtc::NetEq& neteq() { return *neteq_; }

 private:
  std::unique_ptr<webrtc::NetEq> neteq_;
  webrtc::AudioFrame frame_;
};

}  // namespace testsupport
