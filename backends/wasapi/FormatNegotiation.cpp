/*
 * Finds the wave format a WASAPI stream is opened with. Exclusive mode probes the endpoint with
 * one candidate after another and takes the first it accepts, while shared mode takes the engine's
 * mix format; ToDeviceFormat then restates the result for the rest of the bridge. When nothing
 * fits, the caller's format is left untouched.
 */
#include "backends/wasapi/FormatNegotiation.h"

using namespace platform::coreaudio;

namespace {

struct Layout {
  std::uint16_t containerBits;
  std::uint16_t validBits;
  bool isFloat;
};

constexpr Layout kLayouts[] = {{32, 24, false}, {24, 24, false}, {32, 32, false}, {32, 32, true}, {16, 16, false}};

}  // namespace

std::vector<std::uint32_t> ExclusiveRateCandidates(std::uint32_t requested) {
  // A request for 44100 gives 44100, 48000, 96000, 88200, 192000; an unlisted rate gives six
  // entries.
  std::vector<std::uint32_t> rates{requested};
  for (std::uint32_t rate : {48000u, 44100u, 96000u, 88200u, 192000u}) {
    if (rate != requested) rates.push_back(rate);
  }
  return rates;
}

std::vector<std::uint16_t> ExclusiveChannelCandidates(std::uint16_t requested) {
  std::vector<std::uint16_t> channels{requested};
  for (std::uint16_t count : {std::uint16_t{2}, std::uint16_t{1}}) {
    if (count != requested) channels.push_back(count);
  }
  return channels;
}

bool NegotiateExclusiveFormat(AudioClient& client, std::uint32_t rate, std::uint16_t channels, WaveFormat* format) {
  // The rate is the outermost loop, so the requested rate is tried with each channel count and
  // layout before another rate. The worst case is 6 rates x 3 channel counts x 6 formats, 108
  // probes.
  for (std::uint32_t r : ExclusiveRateCandidates(rate)) {
    for (std::uint16_t c : ExclusiveChannelCandidates(channels)) {
      for (const Layout& layout : kLayouts) {
        const WaveFormat candidate = MakeExtensibleFormat(r, c, layout.containerBits, layout.validBits, layout.isFloat);
        // Compared with kOk because S_FALSE is a success code too, yet means the format is not
        // supported as given.
        if (client.IsFormatSupported(ShareMode::Exclusive, candidate) == kOk) {
          *format = candidate;
          return true;
        }
        if (layout.containerBits == 16 && !layout.isFloat) {
          const WaveFormat plain = MakePcmFormat(r, c, 16);
          if (client.IsFormatSupported(ShareMode::Exclusive, plain) == kOk) {
            *format = plain;
            return true;
          }
        }
      }
    }
  }
  return false;
}

bool NegotiateSharedFormat(AudioClient& client, WaveFormat* format) {
  WaveFormat mix;
  if (Failed(client.GetMixFormat(&mix))) return false;
  if (mix.extraSize > kExtensibleSize) return false;
  *format = mix;
  return true;
}

DeviceFormat ToDeviceFormat(const WaveFormat& format) {
  DeviceFormat df;
  df.sampleRate = format.samplesPerSec;
  df.channels = format.channels;
  df.bitsPerSample = format.bitsPerSample;
  df.isFloat = IsFloatFormat(format);
  df.validBitsPerSample = ValidBits(format);
  return df;
}
