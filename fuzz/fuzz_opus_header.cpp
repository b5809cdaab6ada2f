// The audio channel's Opus messages: a 6-byte little-endian header (sequence
// number, timestamp) and one Opus packet, parsed and inserted into the real
// jitter buffer (WebRTC NetEq), whose output is then read so the packets reach
// the decoder, concealment and time stretching.
//
// Input layout: byte 0 picks the stream (channels, delay); the rest is a list of
// messages, each a length byte followed by that many bytes (a short tail is the
// last message). After every message a few milliseconds are read, as the
// decoder thread would.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "engine/OpusJitterBuffer.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

constexpr std::uint32_t kDelaysMs[] = {0, 20, 40, 60, 120};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint16_t channels = (data[0] & 1) ? 2 : 1;
  const std::uint32_t delayMs = kDelaysMs[(data[0] >> 1) % std::size(kDelaysMs)];
  // Frames read after each message: 0, 5, 10 or 20 ms at 48 kHz.
  const std::size_t readFrames[] = {0, 240, 480, 960};
  const std::size_t framesPerMessage = readFrames[(data[0] >> 4) & 3];
  ++data;
  --size;

  OpusJitterBuffer jb;
  Check(jb.Create(channels, delayMs), "NetEq accepts the Opus payload type");
  std::vector<float> out(OpusJitterBuffer::kBlockCapacityFrames * 2 * channels);

  std::uint64_t accepted = 0;
  while (size > 0) {
    const std::size_t wanted = data[0];
    ++data;
    --size;
    const std::size_t length = wanted < size ? wanted : size;
    const std::uint8_t* message = data;
    data += length;
    size -= length;

    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    const bool parsed = OpusJitterBuffer::ParseMessageHeader(message, length, &seq, &ts);
    Check(parsed == (length > OpusJitterBuffer::kMessageHeaderBytes), "only messages longer than the header parse");
    if (parsed) {
      Check(seq == (message[0] | message[1] << 8), "sequence number is little-endian");
      Check(ts == (std::uint32_t{message[2]} | std::uint32_t{message[3]} << 8 | std::uint32_t{message[4]} << 16 |
                   std::uint32_t{message[5]} << 24),
            "timestamp is little-endian");
    }
    // Copied so that ASan sees exactly the message's bytes, as the WebSocket frame would hold them.
    const std::vector<std::uint8_t> copy(message, message + length);
    const bool inserted = jb.InsertMessage(copy.data(), copy.size());
    Check(inserted == parsed, "InsertMessage takes exactly the messages that parse");
    if (inserted) ++accepted;

    if (framesPerMessage > 0) {
      jb.ReadFrames(out.data(), framesPerMessage);
      for (std::size_t i = 0; i < framesPerMessage * channels; ++i) {
        Check(std::isfinite(out[i]) && std::fabs(out[i]) <= 1.0f, "decoded samples are finite and in [-1, 1]");
      }
    }
  }

  jb.ReadFrames(out.data(), OpusJitterBuffer::kBlockCapacityFrames * 2);
  (void)jb.TakeSpeechEvents();
  (void)jb.ReadDelays();
  const OpusJitterBuffer::Stats stats = jb.ReadStats();
  Check(stats.packetsReceived == accepted, "every accepted message counts as received");
  if (accepted > 0) {
    Check(jb.FirstSequence() >= 0 && jb.HighestSequence() >= jb.FirstSequence(),
          "the highest sequence never falls below the first");
  } else {
    Check(jb.FirstSequence() == -1 && jb.HighestSequence() == -1, "no sequence before the first packet");
  }
  return 0;
}
