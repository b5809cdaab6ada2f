#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

// The two ways the program reads a JSON number, for any nlohmann-style JSON value type
// (templates, so base/ itself needs no JSON library).

// An unsigned setting as state.json stores it: any number converts (fractions dropped,
// wrapping to 32 bits like a C cast of the 64-bit value), a bool gives 0 or 1; anything
// else, or a fraction outside the 64-bit range, gives nothing.
template <class Json>
std::optional<std::uint32_t> ReadStoredUint32(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.template get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<std::uint32_t>(value.template get<std::int64_t>());
  if (value.is_number_float()) {
    const double d = value.template get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(d));
  }
  if (value.is_boolean()) return value.template get<bool>() ? 1u : 0u;
  return std::nullopt;
}

// A request's number "with conversion" into 32 bits: a fraction is truncated, values out
// of range saturate, NaN gives 0, a bool gives 0 or 1. Anything else: nothing.
template <class Json>
std::optional<std::int32_t> ReadSaturatedInt32(const Json& value) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_float()) {
    const double d = value.template get<double>();
    if (d != d) return 0;
    if (d >= static_cast<double>(kMax)) return static_cast<std::int32_t>(kMax);
    if (d <= static_cast<double>(kMin)) return static_cast<std::int32_t>(kMin);
    return static_cast<std::int32_t>(d);
  }
  if (value.is_number_unsigned()) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(value.template get<std::uint64_t>(), kMax));
  }
  if (value.is_number_integer())
    return static_cast<std::int32_t>(std::clamp(value.template get<std::int64_t>(), kMin, kMax));
  if (value.is_boolean()) return value.template get<bool>() ? 1 : 0;
  return std::nullopt;
}
