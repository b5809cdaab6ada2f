#include "server/FrameHeaderGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A masked client frame header with a 64-bit length, plus payload bytes.
Bytes LongFrame(std::uint64_t length, std::size_t payloadBytes, std::uint8_t first = 0x82) {
  Bytes b = {first, 0x80 | 127};
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  b.insert(b.end(), {1, 2, 3, 4});
  b.insert(b.end(), payloadBytes, 0xAB);
  return b;
}

Bytes ShortFrame(std::size_t length) {
  Bytes b = {0x81, static_cast<std::uint8_t>(0x80 | length), 9, 9, 9, 9};
  b.insert(b.end(), length, 'x');
  return b;
}

// Feeds the stream in chunks of the given size, the way a socket may deliver it, and
// returns the bytes passed on in order.
Bytes Feed(FrameHeaderGuard& guard, Bytes input, std::size_t chunk) {
  Bytes out;
  std::size_t received = 0;
  std::size_t admitted = 0;
  while (received < input.size() || admitted < received) {
    const std::size_t before = admitted;
    received = std::min(input.size(), received + chunk);
    admitted += guard.Admit(input.data() + admitted, received - admitted);
    out.insert(out.end(), input.begin() + static_cast<long>(before), input.begin() + static_cast<long>(admitted));
    if (received == input.size() && admitted == before) break;  // an incomplete header at the end
  }
  return out;
}

TEST(FrameHeaderGuard, PassesWellFormedFramesUnchangedWhateverTheChunking) {
  Bytes stream = ShortFrame(5);
  const Bytes second = LongFrame(70000, 70000);
  stream.insert(stream.end(), second.begin(), second.end());
  const Bytes third = ShortFrame(0);
  stream.insert(stream.end(), third.begin(), third.end());
  for (std::size_t chunk : {1, 2, 3, 13, 14, 4096, 1 << 20}) {
    FrameHeaderGuard guard;
    EXPECT_EQ(Feed(guard, stream, chunk), stream) << "chunk " << chunk;
    EXPECT_FALSE(guard.Faulted());
  }
}

TEST(FrameHeaderGuard, HoldsBackAPartialHeader) {
  FrameHeaderGuard guard;
  Bytes frame = LongFrame(1ull << 63, 0);
  // Up to the last byte of the mask key nothing may pass: the length is not known whole.
  EXPECT_EQ(guard.Admit(frame.data(), frame.size() - 1), 0u);
  EXPECT_EQ(frame[2], 0x80);
}

TEST(FrameHeaderGuard, RewritesATopBitLengthBeforeAnyOfItPasses) {
  // The two-frame crash: a text fragment, then a continuation claiming 2^64 - 1 bytes.
  Bytes stream = {0x01, 0x81, 1, 2, 3, 4, 'a'};
  const Bytes bad = LongFrame(~0ull, 0, 0x80);
  stream.insert(stream.end(), bad.begin(), bad.end());
  for (std::size_t chunk : {1, 5, 64}) {
    FrameHeaderGuard guard;
    const Bytes out = Feed(guard, stream, chunk);
    ASSERT_EQ(out.size(), stream.size()) << chunk;
    EXPECT_TRUE(guard.Faulted());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), Bytes(stream.begin(), stream.begin() + 7));
    // Length bytes zeroed: a non-canonical length, which the WebSocket layer refuses with 1002.
    EXPECT_EQ(Bytes(out.begin() + 9, out.begin() + 17), Bytes(8, 0)) << chunk;
  }
  // Just below the top bit is a (huge) valid length, left for the message limit to refuse.
  FrameHeaderGuard guard;
  Bytes big = LongFrame((1ull << 63) - 1, 0);
  EXPECT_EQ(guard.Admit(big.data(), big.size()), big.size());
  EXPECT_FALSE(guard.Faulted());
  EXPECT_EQ(big[2], 0x7F);
}

}  // namespace
