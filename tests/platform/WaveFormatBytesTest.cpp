#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/coreaudio/WaveFormatBytes.h"
#include "tests/platform/SimTestHelpers.h"

namespace {

using namespace simtest;

// A vendor's own sample sub-format, unknown to the enum.
constexpr Guid kVendorSubFormat{0x6D1B2A57, 0x3C4E, 0x4F10, {0x9A, 0x21, 0x55, 0x0C, 0xDE, 0x7F, 0x01, 0x88}};

WaveFormat VendorFormat() {
  WaveFormat f = MakeExtensibleFormat(48000, 2, 32, 32, false);
  SetSubFormatGuid(f, kVendorSubFormat);
  return f;
}

std::string Hex(const WaveFormatBytes& bytes, std::size_t size) {
  std::string text;
  char byte[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
    text += byte;
  }
  return text;
}

TEST(WaveFormatBytes, EveryShapeSurvivesTheRecordAndBack) {
  struct Case {
    const char* name;
    WaveFormat format;
    std::size_t size;
  };
  const Case cases[] = {
      {"plain 16-bit PCM", MakePcmFormat(44100, 2, 16), 18},
      {"plain float", MakeFloatFormat(48000, 1), 18},
      {"extensible 24-in-32", MakeExtensibleFormat(96000, 2, 32, 24, false), 40},
      {"extensible float mono", MakeExtensibleFormat(48000, 1, 32, 32, true), 40},
      {"extensible, vendor sub-format", VendorFormat(), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaveFormatBytes bytes;
    ASSERT_EQ(WriteWaveFormatBytes(c.format, bytes), c.size);
    WaveFormat back;
    ASSERT_TRUE(ReadWaveFormatBytes(bytes.data(), c.size, &back));
    EXPECT_EQ(back, c.format);
    EXPECT_EQ(SubFormatGuid(back), SubFormatGuid(c.format));
  }
}

TEST(WaveFormatBytes, LayoutIsThePlatformsRecord) {
  WaveFormatBytes bytes;
  ASSERT_EQ(WriteWaveFormatBytes(MakeExtensibleFormat(48000, 2, 32, 24, false), bytes), 40u);
  // tag FFFE, 2 ch, 48000 Hz, 384000 B/s, align 8, 32 bits, size 22, 24 valid, mask 3,
  // then the PCM sub-format {00000001-0000-0010-8000-00AA00389B71}.
  EXPECT_EQ(Hex(bytes, 40),
            "feff0200"
            "80bb0000"
            "00dc0500"
            "08002000"
            "16001800"
            "03000000"
            "01000000000010008000"
            "00aa00389b71");
  ASSERT_EQ(WriteWaveFormatBytes(MakePcmFormat(44100, 1, 16), bytes), 18u);
  EXPECT_EQ(Hex(bytes, 18), "0100010044ac000088580100020010000000");
}

TEST(WaveFormatBytes, ShortOrTruncatedRecords) {
  WaveFormatBytes bytes;
  WriteWaveFormatBytes(MakeExtensibleFormat(48000, 2, 32, 32, true), bytes);
  WaveFormat f;
  EXPECT_FALSE(ReadWaveFormatBytes(bytes.data(), 39, &f)) << "extension cut short";
  EXPECT_FALSE(ReadWaveFormatBytes(bytes.data(), 15, &f));

  // The old 16-byte PCM record (no size field) is read; another tag in 16 bytes is not.
  WriteWaveFormatBytes(MakePcmFormat(8000, 1, 16), bytes);
  ASSERT_TRUE(ReadWaveFormatBytes(bytes.data(), 16, &f));
  EXPECT_EQ(f, MakePcmFormat(8000, 1, 16));
  WriteWaveFormatBytes(MakeFloatFormat(8000, 1), bytes);
  EXPECT_FALSE(ReadWaveFormatBytes(bytes.data(), 16, &f));
}

// A device whose mix format carries a sub-format of its own: the format read from the
// client goes through the platform's record (as the real client passes it) and back to
// Initialize, which accepts only the very same format.
TEST(WaveFormatBytes, AnUnknownSubFormatReachesInitializeUnchanged) {
  auto world = SimWorld::Create(SimWorld::ClockMode::Manual);
  SimEndpointConfig config = RenderEndpoint("vendor", "Vendor Device");
  config.mixFormat = VendorFormat();
  world->AddEndpoint(config);

  auto client = ActivateClient(*world, "vendor");
  WaveFormat mix;
  ASSERT_EQ(client->GetMixFormat(&mix), kOk);
  EXPECT_EQ(mix.subFormat, SubFormat::Other);
  WaveFormatBytes bytes;
  const std::size_t size = WriteWaveFormatBytes(mix, bytes);
  WaveFormat fromDevice;
  ASSERT_TRUE(ReadWaveFormatBytes(bytes.data(), size, &fromDevice));
  EXPECT_EQ(client->Initialize(ShareMode::Shared, kStreamFlagEventCallback, 100000, 0, fromDevice), kOk);

  // What the format came to when only the enum travelled: the device refuses it.
  WaveFormat lossy = fromDevice;
  lossy.otherSubFormat = Guid{};
  EXPECT_EQ(ActivateClient(*world, "vendor")->Initialize(ShareMode::Shared, kStreamFlagEventCallback, 100000, 0, lossy),
            kAudClntUnsupportedFormat);
}

}  // namespace
