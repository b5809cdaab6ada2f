/*
 * Checks the conversion between float samples and raw device bytes, and the remapping of
 * interleaved channels, mostly through tables of inputs and exact expected results. Float input
 * goes through ToDevice into a byte buffer, which is either decoded again as integers by an
 * independent reader or passed back through FromDevice. The two directions follow different rules:
 * output limits values and replaces NaN, while input passes float data through as it is. Buffers
 * are often filled beforehand with a marker value so that an element left unwritten shows up as a
 * failure. The tests share no mutable state and can run in any order.
 */
#include "engine/SampleConversion.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Sizes the buffer from BytesPerSample, so an unsupported layout, at 0 bytes per sample, would
// give an empty vector. The 0xAA fill keeps a skipped byte from passing as a correct zero.
std::vector<std::uint8_t> Encode(SampleLayout layout, const std::vector<float>& in) {
  std::vector<std::uint8_t> out(in.size() * BytesPerSample(layout), 0xAA);
  ToDevice(layout, in.data(), out.data(), in.size());
  return out;
}

// Decodes one sample without using FromDevice, so an error there cannot hide a matching one in
// ToDevice. Copying with memcpy allows p to have any alignment. Every layout other than Int16 and
// Int24 lands in the default branch, which reads four bytes.
std::int32_t ReadInt(SampleLayout layout, const std::uint8_t* p) {
  switch (layout) {
    case SampleLayout::Int16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case SampleLayout::Int24: {
      std::uint32_t u = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
      // Moves the 24-bit sign into bit 31, then shifts back arithmetically to extend it: bytes 01
      // 00 80 give 0x800001, then 0x80000100, then 0xFF800001, which is -8388607.
      return static_cast<std::int32_t>(u << 8) >> 8;
    }
    default: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

struct ToIntCase {
  SampleLayout layout;
  float in;
  std::int32_t expected;
};

// Input is limited to -1..1, scaled by 2^(n-1)-1 and truncated, so the codes are symmetric and
// -32768 is never expected. For example, 0.99999 * 32767 is about 32766.67 and becomes 32766. The
// Int32 rows need more than float precision, because a float cannot hold 2147483647 and would
// round it up to 2147483648, outside the integer range.
TEST(SampleConversionTest, ToDeviceIntegerCodesClipAndTruncate) {
  const ToIntCase cases[] = {
      {SampleLayout::Int16, 1.0f, 32767},
      {SampleLayout::Int16, -1.0f, -32767},
      {SampleLayout::Int16, 1.5f, 32767},
      {SampleLayout::Int16, -7.0f, -32767},
      {SampleLayout::Int16, 0.99999f, 32766},
      {SampleLayout::Int16, -0.5f, -16383},  // -16383.5 truncates toward zero
      {SampleLayout::Int16, 0.0f, 0},
      {SampleLayout::Int16, kNaN, 0},
      {SampleLayout::Int16, std::numeric_limits<float>::infinity(), 32767},
      {SampleLayout::Int24, 1.0f, 8388607},
      {SampleLayout::Int24, -1.0f, -8388607},
      {SampleLayout::Int24, 0.5f, 4194303},
      {SampleLayout::Int24, -0.5f, -4194303},
      {SampleLayout::Int24, 2.0f, 8388607},
      {SampleLayout::Int24, kNaN, 0},
      {SampleLayout::Int32, 1.0f, 2147483647},
      {SampleLayout::Int32, -1.0f, -2147483647},
      {SampleLayout::Int32, 3.0f, 2147483647},
      {SampleLayout::Int32, -3.0f, -2147483647},
      {SampleLayout::Int32, 0.5f, 1073741823},
      {SampleLayout::Int32, -std::numeric_limits<float>::infinity(), -2147483647},
      {SampleLayout::Int32, kNaN, 0},
  };
  for (const auto& c : cases) {
    const auto bytes = Encode(c.layout, {c.in});
    EXPECT_EQ(ReadInt(c.layout, bytes.data()), c.expected)
        << "layout " << static_cast<int>(c.layout) << " input " << c.in;
  }
}

TEST(SampleConversionTest, ToDeviceByteLayoutIsPackedLittleEndian) {
  // -1.0 in 24-bit is -8388607 = 0x800001, low byte first; samples are packed 3 bytes apart.
  EXPECT_EQ(Encode(SampleLayout::Int24, {-1.0f, 1.0f, 0.0f}),
            (std::vector<std::uint8_t>{0x01, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Encode(SampleLayout::Int16, {1.0f, -1.0f}), (std::vector<std::uint8_t>{0xFF, 0x7F, 0x01, 0x80}));
  EXPECT_EQ(Encode(SampleLayout::Int32, {-1.0f}), (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x80}));
}

// NaN must become 0, and the vector comparison would also catch a NaN left in place, since NaN
// never equals itself. The 1e-30 entry shows that tiny values are not flushed to zero.
TEST(SampleConversionTest, ToDeviceFloatLimitsButOtherwiseKeepsValues) {
  const std::vector<float> in = {0.25f, -0.75f, 1.5f, -3.0f, kNaN, 1e-30f};
  const auto bytes = Encode(SampleLayout::Float32, in);
  std::vector<float> out(in.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  EXPECT_EQ(out, (std::vector<float>{0.25f, -0.75f, 1.0f, -1.0f, 0.0f, 1e-30f}));
}

TEST(SampleConversionTest, ToDeviceWritesToUnalignedBuffers) {
  std::vector<std::uint8_t> buffer(1 + 3 * 4, 0xAA);
  const float in[] = {0.5f, -0.5f, 1.0f};
  // Starting one byte in puts the 4-byte samples at offsets 1, 5 and 9; byte 0 acts as a guard
  // that must keep its marker.
  ToDevice(SampleLayout::Int32, in, buffer.data() + 1, 3);
  EXPECT_EQ(buffer[0], 0xAA);
  EXPECT_EQ(ReadInt(SampleLayout::Int32, buffer.data() + 1), 1073741823);
  EXPECT_EQ(ReadInt(SampleLayout::Int32, buffer.data() + 5), -1073741823);
  EXPECT_EQ(ReadInt(SampleLayout::Int32, buffer.data() + 9), 2147483647);
}

// Dividing by a power of two is exact in float as long as the code fits in 24 significant bits,
// which is why equality is tested without a tolerance. The largest Int32 code does not fit, so its
// expected value rounds to 1.0f.
TEST(SampleConversionTest, FromDeviceUsesPowerOfTwoScales) {
  struct Case {
    SampleLayout layout;
    std::vector<std::uint8_t> bytes;
    float expected;
  };
  const Case cases[] = {
      {SampleLayout::Int16, {0x00, 0x80}, -1.0f},
      {SampleLayout::Int16, {0xFF, 0x7F}, 32767.0f / 32768.0f},
      {SampleLayout::Int16, {0x01, 0x00}, 1.0f / 32768.0f},
      {SampleLayout::Int16, {0xFF, 0xFF}, -1.0f / 32768.0f},
      {SampleLayout::Int24, {0xFF, 0xFF, 0x7F}, 8388607.0f / 8388608.0f},
      {SampleLayout::Int24, {0x00, 0x00, 0x80}, -1.0f},
      {SampleLayout::Int24, {0xFF, 0xFF, 0xFF}, -1.0f / 8388608.0f},
      {SampleLayout::Int24, {0x00, 0x00, 0x40}, 0.5f},
      {SampleLayout::Int32, {0x00, 0x00, 0x00, 0x80}, -1.0f},
      {SampleLayout::Int32, {0x00, 0x00, 0x00, 0x40}, 0.5f},
      {SampleLayout::Int32, {0x00, 0x01, 0x00, 0x00}, 256.0f / 2147483648.0f},
      {SampleLayout::Int32, {0xFF, 0xFF, 0xFF, 0x7F}, static_cast<float>(2147483647.0 / 2147483648.0)},
  };
  for (const auto& c : cases) {
    float out = 123.0f;
    FromDevice(c.layout, c.bytes.data(), &out, 1);
    EXPECT_EQ(out, c.expected) << "layout " << static_cast<int>(c.layout);
  }
}

// Values beyond full scale, such as 1.5 and -4.0, must survive; limiting happens only on the way
// to the device.
TEST(SampleConversionTest, FromDeviceFloatIsTakenUnchanged) {
  const float in[] = {1.5f, -0.125f, -4.0f};
  std::uint8_t bytes[sizeof(in) + 1];
  std::memcpy(bytes + 1, in, sizeof(in));  // devices need not align their buffers
  float out[3] = {};
  FromDevice(SampleLayout::Float32, bytes + 1, out, 3);
  EXPECT_EQ(out[0], 1.5f);
  EXPECT_EQ(out[1], -0.125f);
  EXPECT_EQ(out[2], -4.0f);
}

TEST(SampleConversionTest, IntegerRoundTripStaysWithinOneStep) {
  // Output scales by 2^(n-1)-1 and input by 2^(n-1): not exact, but never off by more than one code.
  const struct {
    SampleLayout layout;
    // For Int32 the limit is float precision rather than the integer step: floats just below 1.0
    // are about 6e-8 apart, far coarser than 2^-31.
    double step;
  } layouts[] = {{SampleLayout::Int16, 1.0 / 32768}, {SampleLayout::Int24, 1.0 / 8388608}, {SampleLayout::Int32, 1e-7}};
  std::vector<float> in;
  for (int i = -1000; i <= 1000; ++i) in.push_back(static_cast<float>(i) / 1000.0f);
  for (const auto& l : layouts) {
    const auto bytes = Encode(l.layout, in);
    std::vector<float> back(in.size());
    FromDevice(l.layout, bytes.data(), back.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Two steps cover both error sources, the scale mismatch of up to one step and the
      // truncation of less than one. With Int16, 0.999 becomes 32734, while 0.999 * 32768 is about
      // 32735.23, a difference of 1.23 steps.
      ASSERT_NEAR(back[i], in[i], 2 * l.step) << "layout " << static_cast<int>(l.layout) << " sample " << in[i];
    }
  }
}

TEST(SampleConversionTest, LayoutFollowsFloatFlagAndContainerBits) {
  EXPECT_EQ(LayoutOf(true, 32), SampleLayout::Float32);
  EXPECT_EQ(LayoutOf(true, 64), SampleLayout::Unsupported);
  EXPECT_EQ(LayoutOf(true, 16), SampleLayout::Unsupported);
  EXPECT_EQ(LayoutOf(false, 8), SampleLayout::Unsupported);
  EXPECT_EQ(LayoutOf(false, 16), SampleLayout::Int16);
  EXPECT_EQ(LayoutOf(false, 24), SampleLayout::Int24);
  EXPECT_EQ(LayoutOf(false, 32), SampleLayout::Int32);
  EXPECT_EQ(LayoutOf(false, 40), SampleLayout::Unsupported);
  EXPECT_EQ(BytesPerSample(SampleLayout::Int24), 3u);
  EXPECT_EQ(BytesPerSample(SampleLayout::Unsupported), 0u);
}

// A device format picks its layout from the container: 24 valid bits in a 32-bit
// container are written and read as 32-bit. Exactly the readable formats have a layout.
TEST(SampleConversionTest, DeviceFormatSelectsLayoutByContainerBits) {
  const DeviceFormat s24in32{48000, 2, 32, false, 24};
  const DeviceFormat s24packed{48000, 2, 24, false, 24};
  const DeviceFormat f32{48000, 2, 32, true, 32};
  const float in[] = {-1.0f, 0.5f};

  std::uint8_t wide[8];
  // The count is in samples, not frames: two samples fill the 8 bytes here and 6 bytes in the
  // packed case below.
  ToDevice(s24in32, in, wide, 2);
  EXPECT_EQ(ReadInt(SampleLayout::Int32, wide), -2147483647);
  EXPECT_EQ(ReadInt(SampleLayout::Int32, wide + 4), 1073741823);
  float back[2];
  FromDevice(s24in32, wide, back, 2);
  EXPECT_FLOAT_EQ(back[0], -1.0f);
  EXPECT_FLOAT_EQ(back[1], 0.5f);

  std::uint8_t packed[6];
  ToDevice(s24packed, in, packed, 2);
  EXPECT_EQ(ReadInt(SampleLayout::Int24, packed), -8388607);
  EXPECT_EQ(ReadInt(SampleLayout::Int24, packed + 3), 4194303);

  float floats[2];
  ToDevice(f32, in, floats, 2);
  EXPECT_EQ(floats[0], -1.0f);
  EXPECT_EQ(floats[1], 0.5f);

  // LayoutOf and IsReadableFormat must agree for each combination. If they drifted apart, a format
  // reported as readable could end up with no layout and be read as silence.
  for (bool isFloat : {false, true}) {
    for (std::uint16_t bits : {8, 16, 20, 24, 32, 64}) {
      const DeviceFormat format{48000, 2, bits, isFloat, bits};
      EXPECT_EQ(LayoutOf(format) != SampleLayout::Unsupported, IsReadableFormat(format))
          << (isFloat ? "float " : "int ") << bits;
    }
  }
}

// The output starts at 1.0 so that the zeros prove FromDevice cleared it, rather than leaving it
// untouched as ToDevice does with its bytes.
TEST(SampleConversionTest, UnsupportedLayoutWritesNothingAndReadsSilence) {
  const float in[] = {0.5f, 0.5f};
  std::uint8_t bytes[8];
  std::memset(bytes, 0xAA, sizeof(bytes));
  ToDevice(SampleLayout::Unsupported, in, bytes, 2);
  for (auto b : bytes) EXPECT_EQ(b, 0xAA);
  float out[2] = {1.0f, 1.0f};
  FromDevice(SampleLayout::Unsupported, bytes, out, 2);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
}

// A mono destination gets the average of the source channels and a mono source is copied to each
// destination channel. Otherwise channels are matched by index, with extras dropped and missing
// ones zeroed, so going from four to two channels does not mix.
TEST(SampleConversionTest, MapChannelsCases) {
  struct Case {
    const char* name;
    std::vector<float> source;
    std::uint16_t sourceChannels;
    std::uint16_t destinationChannels;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"stereo to mono averages", {0.2f, 0.4f, -1.0f, 0.5f}, 2, 1, {0.3f, -0.25f}},
      {"three to mono averages", {0.3f, 0.6f, 0.9f}, 3, 1, {0.6f}},
      {"mono to stereo duplicates", {0.5f, -0.25f}, 1, 2, {0.5f, 0.5f, -0.25f, -0.25f}},
      {"mono to four duplicates", {0.1f}, 1, 4, {0.1f, 0.1f, 0.1f, 0.1f}},
      {"four to stereo keeps first two", {1, 2, 3, 4, 5, 6, 7, 8}, 4, 2, {1, 2, 5, 6}},
      {"stereo to four pads with zeros", {0.1f, 0.2f, 0.3f, 0.4f}, 2, 4, {0.1f, 0.2f, 0, 0, 0.3f, 0.4f, 0, 0}},
      {"same count copies", {1, 2, 3, 4, 5, 6}, 3, 3, {1, 2, 3, 4, 5, 6}},
      {"mono to mono copies", {0.7f}, 1, 1, {0.7f}},
  };
  for (const auto& c : cases) {
    const std::size_t frames = c.source.size() / c.sourceChannels;
    // Filled with 99 so that padding channels must really be written as zero.
    std::vector<float> out(frames * c.destinationChannels, 99.0f);
    MapChannels(c.source.data(), c.sourceChannels, out.data(), c.destinationChannels, frames);
    ASSERT_EQ(out.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << c.name << " at " << i;
  }
}

}  // namespace
