#pragma once

// Audio-channel messages of a real Opus stream, as the page sends them: a stereo
// sine cut into 20 ms packets by libopus, each behind its 6-byte header.

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace testsupport {

class OpusMessages {
 public:
  static constexpr int kPacketFrames = 960;  // 20 ms at 48 kHz

  explicit OpusMessages(std::uint16_t firstSeq = 0, std::uint32_t firstTs = 1000, double toneHz = 700.0,
                        float amplitude = 0.5f)
      : seq_(firstSeq), ts_(firstTs), toneHz_(toneHz), amplitude_(amplitude) {
    int error = 0;
    encoder_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    EXPECT_EQ(error, OPUS_OK);
  }
  ~OpusMessages() { opus_encoder_destroy(encoder_); }
  OpusMessages(const OpusMessages&) = delete;
  OpusMessages& operator=(const OpusMessages&) = delete;

  std::vector<std::uint8_t> Next() {
    std::vector<float> pcm(kPacketFrames * 2);
    for (int i = 0; i < kPacketFrames; ++i) {
      const float s =
          amplitude_ *
          static_cast<float>(std::sin(2 * std::numbers::pi * toneHz_ * static_cast<double>(sample_ + i) / 48000.0));
      pcm[2 * i] = pcm[2 * i + 1] = s;
    }
    sample_ += kPacketFrames;
    std::vector<std::uint8_t> message(6 + 1500);
    const int bytes = opus_encode_float(encoder_, pcm.data(), kPacketFrames, message.data() + 6, 1500);
    EXPECT_GT(bytes, 0);
    message.resize(6 + static_cast<std::size_t>(std::max(bytes, 0)));
    // Little-endian header: sequence number, then timestamp.
    message[0] = static_cast<std::uint8_t>(seq_);
    message[1] = static_cast<std::uint8_t>(seq_ >> 8);
    for (int b = 0; b < 4; ++b) message[2 + b] = static_cast<std::uint8_t>(ts_ >> (8 * b));
    ++seq_;
    ts_ += kPacketFrames;
    return message;
  }

  // Encodes a packet that is never sent: a loss.
  void Skip() { Next(); }

 private:
  OpusEncoder* encoder_ = nullptr;
  std::uint16_t seq_;
  std::uint32_t ts_;
  double toneHz_;
  float amplitude_;
  std::int64_t sample_ = 0;
};

}  // namespace testsupport
