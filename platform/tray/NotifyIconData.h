#pragma once

#include <cstdint>
#include <string>

namespace platform::tray {

// An icon image loaded from the program's resources; 0 means none.
using IconHandle = std::uintptr_t;

constexpr std::uint32_t kNotifyFlagMessage = 0x1;
constexpr std::uint32_t kNotifyFlagIcon = 0x2;
constexpr std::uint32_t kNotifyFlagTip = 0x4;

// The notification-area icon record: which fields of it an add or modify uses is given
// by `flags`.
struct NotifyIconData {
  std::uint32_t iconId = 0;
  std::uint32_t flags = 0;
  std::uint32_t callbackMessage = 0;
  std::string tip;  // UTF-8
  IconHandle icon = 0;
};

}  // namespace platform::tray
