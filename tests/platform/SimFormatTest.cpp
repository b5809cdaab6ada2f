/*
 * Checks the two format helpers the simulated audio devices rely on, without building a world.
 * AcceptsExclusiveFormat is run over a table pairing an endpoint configuration with a format and
 * the expected verdict. EncodeSample and DecodeSample are run back to back over several sample
 * containers, then checked byte by byte for 24 valid bits in a 32-bit container. The tests share
 * no state, so their order does not matter.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/SimAudioClient.h"
#include "platform/sim/SimSampleCodec.h"

namespace {

using namespace platform::coreaudio;
using namespace platform::sim;

// One entry with one rate, channel count and sample layout, so the two cases that use it differ
// just in whether the format is plain or extensible.
SimEndpointConfig PlainOnly16() {
  SimEndpointConfig c;
  c.exclusiveFormats = {{{48000}, {2}, {{16, 16, false}}, /*acceptExtensible=*/false, /*acceptPlain=*/true}};
  return c;
}

// The two accept flags are left at their defaults, and the table relies on those defaults
// admitting both plain and extensible forms of a listed layout.
SimEndpointConfig Studio() {
  SimEndpointConfig c;
  c.exclusiveFormats = {{{44100, 48000}, {1, 2}, {{32, 24, false}, {32, 32, true}, {16, 16, false}}}};
  return c;
}

struct AcceptCase {
  const char* name;
  SimEndpointConfig config;
  WaveFormat format;
  bool accepted;
};

TEST(SimExclusiveFormats, AcceptsExactlyTheConfiguredFormats) {
  WaveFormat badAlign = MakeExtensibleFormat(48000, 2, 32, 24, false);
  // Two channels of 4 bytes need a block align of 8, so 6 contradicts the other fields although
  // rate, channels and bits are all listed.
  badAlign.blockAlign = 6;
  WaveFormat shortExtension = MakeExtensibleFormat(48000, 2, 32, 24, false);
  // The tag still says extensible, but a size of 0 says that no extension follows.
  shortExtension.extraSize = 0;
  const AcceptCase cases[] = {
      {"24-in-32 extensible", Studio(), MakeExtensibleFormat(48000, 2, 32, 24, false), true},
      {"float extensible", Studio(), MakeExtensibleFormat(44100, 1, 32, 32, true), true},
      {"float plain", Studio(), MakeFloatFormat(44100, 2), true},
      {"16 plain", Studio(), MakePcmFormat(48000, 2, 16), true},
      {"rate not listed", Studio(), MakeExtensibleFormat(96000, 2, 32, 24, false), false},
      {"channels not listed", Studio(), MakeExtensibleFormat(48000, 6, 32, 24, false), false},
      {"32/32 integer not listed", Studio(), MakeExtensibleFormat(48000, 2, 32, 32, false), false},
      {"inconsistent block align", Studio(), badAlign, false},
      {"extensible tag without extension", Studio(), shortExtension, false},
      {"plain-only refuses extensible 16", PlainOnly16(), MakeExtensibleFormat(48000, 2, 16, 16, false), false},
      {"plain-only takes plain 16", PlainOnly16(), MakePcmFormat(48000, 2, 16), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsExclusiveFormat(c.config, c.format), c.accepted) << c.name;
  }
}

TEST(SimSampleCodec, RoundTripsEveryContainer) {
  const WaveFormat formats[] = {
      MakeFloatFormat(48000, 1),   MakeExtensibleFormat(48000, 1, 64, 64, true),  MakePcmFormat(48000, 1, 16),
      MakePcmFormat(48000, 1, 24), MakeExtensibleFormat(48000, 1, 32, 24, false), MakePcmFormat(48000, 1, 32),
      MakePcmFormat(48000, 1, 8)};
  const float values[] = {0.0f, 0.5f, -0.5f, 0.25f, -1.0f};
  for (const auto& format : formats) {
    // The tolerance is one quantisation step of the valid bits, not of the container: 2^-15 for 16
    // bits, and 2^-23 for 24 bits in 32.
    const double step = std::ldexp(1.0, -(ValidBits(format) - 1));
    for (float v : values) {
      // Eight bytes hold the widest container in the list, the 64-bit float.
      std::uint8_t bytes[8] = {};
      EncodeSample(v, bytes, format);
      EXPECT_NEAR(DecodeSample(bytes, format), v, step) << "bits=" << format.bitsPerSample << " v=" << v;
    }
  }
}

TEST(SimSampleCodec, TwentyFourInThirtyTwoIsLeftJustified) {
  const WaveFormat format = MakeExtensibleFormat(48000, 1, 32, 24, false);
  std::uint8_t bytes[4];
  // 0.5 times 2^23 is 0x400000; shifted up 8 bits it becomes 0x40000000, which little-endian
  // storage ends with the byte 0x40.
  EncodeSample(0.5f, bytes, format);
  EXPECT_EQ(bytes[0], 0x00);  // the 8 bits below the valid width stay zero
  EXPECT_EQ(bytes[3], 0x40);
  // Full scale would be 2^23, one more than 24 signed bits can hold, so it is clipped to 0x7FFFFF
  // and stored as 0x7FFFFF00.
  EncodeSample(1.0f, bytes, format);  // clipped to the largest 24-bit value
  const std::uint8_t expected[4] = {0x00, 0xFF, 0xFF, 0x7F};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), std::vector<std::uint8_t>(expected, expected + 4));
}

}  // namespace
