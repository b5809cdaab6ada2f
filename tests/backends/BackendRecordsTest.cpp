/*
 * Checks the small stateless helpers the backends rely on: describing and judging device formats,
 * mapping wave formats to them, reducing interface paths to endpoint ids, recognising hidden
 * hardware and ordering the exclusive-mode search. Rows of input and expected output go straight
 * into the functions, with no device or backend involved, so the tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "backends/DeviceFormat.h"
#include "backends/HiddenEndpoints.h"
#include "backends/NormalizeDeviceId.h"
#include "backends/wasapi/FormatNegotiation.h"

namespace {

using namespace platform::coreaudio;

// The valid-bits note appears only when the count is nonzero and differs from the container size:
// 24 in 32 is mentioned, while 16 in 16 and an unknown 0 are not.
TEST(DeviceFormatText, DescribesRateChannelsKindAndValidBits) {
  struct Case {
    DeviceFormat format;
    const char* text;
  };
  const Case cases[] = {
      {{48000, 2, 32, false, 24}, "48000Hz/2ch/s32 (24 valid bits)"},
      {{48000, 2, 32, true, 32}, "48000Hz/2ch/f32"},
      {{44100, 1, 16, false, 16}, "44100Hz/1ch/s16"},
      {{44100, 1, 16, false, 0}, "44100Hz/1ch/s16"},
      {{96000, 6, 24, false, 20}, "96000Hz/6ch/s24 (20 valid bits)"},
      {{8000, 1, 64, true, 64}, "8000Hz/1ch/f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeFormat(c.format), c.text);
}

// Size and kind count together: 32 bits can be read as float or integer, 16 and 24 only as
// integer, and 64-bit float not at all.
TEST(DeviceFormatText, OnlyTheFourConverterLayoutsAreReadable) {
  struct Case {
    std::uint16_t bits;
    bool isFloat;
    bool readable;
  };
  const Case cases[] = {{32, true, true},   {16, false, true}, {24, false, true}, {32, false, true}, {8, false, false},
                        {40, false, false}, {64, true, false}, {16, true, false}, {24, true, false}, {0, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsReadableFormat(DeviceFormat{48000, 2, c.bits, c.isFloat, c.bits}), c.readable)
        << c.bits << (c.isFloat ? " float" : " int");
  }
}

TEST(DeviceFormatText, WaveFormatsMapToDeviceFormats) {
  // An extensible format needs 22 extra bytes. With 20, both the float subtype and the 24 valid
  // bits are ignored, so the result is a 32-bit integer format with 32 valid bits.
  WaveFormat shortExtension = MakeExtensibleFormat(48000, 2, 32, 24, true);
  shortExtension.extraSize = 20;  // too short for its extension fields to count
  // Zero valid bits fall back to the container size, here 32.
  WaveFormat zeroValid = MakeExtensibleFormat(48000, 2, 32, 0, false);
  struct Case {
    WaveFormat wave;
    DeviceFormat device;
  };
  const Case cases[] = {
      {MakeExtensibleFormat(48000, 2, 32, 24, false), {48000, 2, 32, false, 24}},
      {MakeExtensibleFormat(44100, 1, 32, 32, true), {44100, 1, 32, true, 32}},
      {MakeFloatFormat(48000, 2), {48000, 2, 32, true, 32}},
      {MakePcmFormat(48000, 2, 16), {48000, 2, 16, false, 16}},
      {shortExtension, {48000, 2, 32, false, 32}},
      {zeroValid, {48000, 2, 32, false, 32}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToDeviceFormat(c.wave), c.device) << DescribeFormat(c.device);
}

// The id is the text between the exact, case-sensitive prefix and the next '#'. Without that
// closing '#', or with another prefix, the input comes back unchanged, so an id that is already
// reduced can be passed again.
TEST(DeviceIds, InterfacePathsReduceToTheEndpointId) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"\\\\?\\SWD#MMDEVAPI#{0.0.0.00000000}.{abc}#{e6327cad-dcec-4949-ae8a-991e976a79d2}", "{0.0.0.00000000}.{abc}"},
      {"\\\\?\\SWD#MMDEVAPI#{0.0.0.00000000}.{abc}", "\\\\?\\SWD#MMDEVAPI#{0.0.0.00000000}.{abc}"},
      {"\\\\?\\SWD#MMDEVAPI##rest", ""},
      {"\\\\?\\SWD#MMDEVAPI#", "\\\\?\\SWD#MMDEVAPI#"},
      {"\\\\?\\swd#mmdevapi#{id}#x", "\\\\?\\swd#mmdevapi#{id}#x"},
      {"{0.0.1.00000000}.{def}", "{0.0.1.00000000}.{def}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDeviceId(c.in), c.out) << c.in;
}

// Products 0101 to 0103 of vendor F7B2 are hidden and 0104 is not. The two fields may come in
// either order, but a missing, shortened or non-hexadecimal value never matches.
TEST(HiddenEndpoints, MatchVendorAndProductCaseInsensitively) {
  struct Case {
    const char* hardware;
    bool hidden;
  };
  const Case cases[] = {
      {"\\\\?\\USB#VID_F7B2&PID_0101&MI_00#6&2b#0#{x}", true},
      {"\\\\?\\usb#vid_f7b2&pid_0103#x", true},
      {"USB\\VID_F7b2&PID_0102", true},
      {"\\\\?\\USB#VID_F7B2&PID_0104#x", false},
      {"\\\\?\\USB#VID_F7B3&PID_0101#x", false},
      {"\\\\?\\USB#VID_F7B2", false},
      {"\\\\?\\USB#VID_F7B", false},
      {"\\\\?\\USB#VID_F7BZ&PID_0101", false},
      {"\\\\?\\USB#PID_0101&VID_F7B2", true},
      {"\\\\?\\USB#VID_1234&X#VID_F7B2&PID_0101", false},  // only the first vid_ counts
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHiddenHardwareId(c.hardware), c.hidden) << c.hardware;
}

// A requested value that is already in the standard list moves to the front, so 44100 gives five
// rates; 22050 is not in it and gives six. Channels fall back to 2 and then 1 in the same way.
TEST(ExclusiveSearchLists, RequestedValueFirstWithoutRepeats) {
  EXPECT_EQ(ExclusiveRateCandidates(44100), (std::vector<std::uint32_t>{44100, 48000, 96000, 88200, 192000}));
  EXPECT_EQ(ExclusiveRateCandidates(22050), (std::vector<std::uint32_t>{22050, 48000, 44100, 96000, 88200, 192000}));
  EXPECT_EQ(ExclusiveChannelCandidates(6), (std::vector<std::uint16_t>{6, 2, 1}));
  EXPECT_EQ(ExclusiveChannelCandidates(1), (std::vector<std::uint16_t>{1, 2}));
}

}  // namespace
