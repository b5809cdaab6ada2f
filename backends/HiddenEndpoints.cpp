/*
 * Decides whether an audio endpoint belongs to a fixed set of USB devices, by reading vendor and
 * product numbers out of its hardware path. The endpoint test fetches the path and hands it to the
 * text test, which needs both numbers to match.
 */
#include "backends/HiddenEndpoints.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace {

// The 4 hex digits after the first `tag`, or nothing.
std::optional<std::uint16_t> ReadHex4After(const std::string& text, std::string_view tag) {
  const auto at = text.find(tag);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + tag.size();
  if (text.size() - start < 4) return std::nullopt;
  // Builds the number digit by digit: "f7b2" gives 15, 247, 3963, then 63410, which is 0xF7B2.
  // Digits after the fourth are ignored.
  std::uint16_t value = 0;
  for (std::size_t i = start; i < start + 4; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

}  // namespace

bool IsHiddenHardwareId(std::string_view hardwareId) {
  std::string lower(hardwareId);
  // ReadHex4After accepts only lower-case tags and digits. The unsigned char parameter keeps bytes
  // above 127 from reaching tolower as negative values, which is undefined.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto vendor = ReadHex4After(lower, "vid_");
  if (!vendor || *vendor != kHiddenUsbVendorId) return false;
  const auto product = ReadHex4After(lower, "pid_");
  if (!product) return false;
  return std::find(kHiddenUsbProductIds.begin(), kHiddenUsbProductIds.end(), *product) != kHiddenUsbProductIds.end();
}

bool IsHiddenEndpoint(platform::coreaudio::Endpoint& endpoint) {
  std::string hardwareId;
  if (platform::coreaudio::Failed(endpoint.GetConnectedHardwareId(&hardwareId))) return false;
  return IsHiddenHardwareId(hardwareId);
}
