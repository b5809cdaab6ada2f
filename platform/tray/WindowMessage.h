#pragma once

#include <cstdint>
#include <string>

namespace platform::tray {

// Window message numbers keep the platform's values so the tray's message table reads
// the same on every platform.
constexpr std::uint32_t kMsgNull = 0x0000;
constexpr std::uint32_t kMsgDestroy = 0x0002;
constexpr std::uint32_t kMsgClose = 0x0010;
constexpr std::uint32_t kMsgQueryEndSession = 0x0011;
constexpr std::uint32_t kMsgEndSession = 0x0016;
constexpr std::uint32_t kMsgSettingChange = 0x001A;
constexpr std::uint32_t kMsgApp = 0x8000;

// Mouse and keyboard messages an icon reports in lParam (no notification version set).
constexpr std::intptr_t kIconContextMenu = 0x007B;
constexpr std::intptr_t kIconLeftButtonUp = 0x0202;
constexpr std::intptr_t kIconRightButtonUp = 0x0205;

// One message for the tray window. `text` carries the string a settings change points
// at (UTF-8; empty when there is none).
struct WindowMessage {
  std::uint32_t message = kMsgNull;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  std::string text;
};

// The window procedure of the tray window; called on the UI thread only.
class WindowHandler {
 public:
  virtual ~WindowHandler() = default;
  virtual std::intptr_t HandleMessage(const WindowMessage& message) = 0;
};

}  // namespace platform::tray
