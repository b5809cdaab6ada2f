#pragma once

#include <cstdint>
#include <vector>

#include "backends/DeviceFormat.h"
#include "platform/coreaudio/AudioClient.h"
#include "platform/coreaudio/WaveFormat.h"

// Exclusive-mode search lists: the requested value first, then the fixed fallbacks
// (each skipped when equal to the request).
std::vector<std::uint32_t> ExclusiveRateCandidates(std::uint32_t requested);
std::vector<std::uint16_t> ExclusiveChannelCandidates(std::uint16_t requested);

// Walks rates x channels x layouts (32/24 int, 24/24 int, 32/32 int, 32/32 float,
// 16/16 int, the last also in the plain PCM form) and returns the first format the
// endpoint accepts in exclusive mode.
bool NegotiateExclusiveFormat(platform::coreaudio::AudioClient& client, std::uint32_t rate, std::uint16_t channels,
                              platform::coreaudio::WaveFormat* format);

// The endpoint's mix format, provided its extension is at most 22 bytes.
bool NegotiateSharedFormat(platform::coreaudio::AudioClient& client, platform::coreaudio::WaveFormat* format);

// The DeviceFormat a stream opened with `format` reports.
DeviceFormat ToDeviceFormat(const platform::coreaudio::WaveFormat& format);
