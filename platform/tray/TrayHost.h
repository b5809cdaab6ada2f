#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/tray/NotifyIconData.h"
#include "platform/tray/PopupMenu.h"
#include "platform/tray/WindowMessage.h"

namespace platform::tray {

struct Point {
  int x = 0;
  int y = 0;
};

// The window, notification-area and shell services the tray needs. Everything runs on
// the UI thread that created the host, except PostToWindow and PostThreadQuit, which
// any thread may call and which never block.
class TrayHost {
 public:
  virtual ~TrayHost() = default;

  // The hidden tray window. CreateTrayWindow returns false when no window could be made.
  virtual void RegisterWindowClass(const std::string& className) = 0;
  virtual bool CreateTrayWindow(const std::string& className, const std::string& title, WindowHandler* handler) = 0;
  // Delivers the destroy message to the handler, then the window is gone.
  virtual void DestroyTrayWindow() = 0;
  virtual std::intptr_t DefaultWindowProc(const WindowMessage& message) = 0;
  // A message number unique to this session for the given name (0 on failure).
  virtual std::uint32_t RegisterWindowMessage(const std::string& name) = 0;

  // Message loop of the UI thread: runs until the quit message arrives, returns its code.
  virtual int RunMessageLoop() = 0;
  virtual void PostQuitMessage(int exitCode) = 0;  // UI thread
  // Queues a message for the window; false when there is no window.
  virtual bool PostToWindow(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
  // Queues the quit message for the UI thread's loop, window or not.
  virtual void PostThreadQuit() = 0;

  // Notification-area icon.
  virtual bool AddIcon(const NotifyIconData& data) = 0;
  virtual bool ModifyIcon(const NotifyIconData& data) = 0;
  virtual bool DeleteIcon(const NotifyIconData& data) = 0;
  // A notification (balloon) from the shown icon, with the warning sign: what the user
  // must know but did not ask to see. False when it cannot be shown (no icon, no area).
  virtual bool ShowBalloon(const NotifyIconData& data, const std::string& title, const std::string& text) = 0;
  // Loads an icon resource at the small-icon size; 0 when it cannot be loaded.
  virtual IconHandle LoadIconResource(int resourceId) = 0;
  virtual void DestroyIcon(IconHandle icon) = 0;
  // The taskbar's "SystemUsesLightTheme" value; empty when missing or unreadable.
  virtual std::optional<std::uint32_t> ReadLightThemeValue() = 0;

  // Popup menu at `at`, aligned by its bottom-right corner; returns the chosen command,
  // 0 when dismissed. Brings the window forward first and lets the menu close properly.
  virtual Point CursorPosition() = 0;
  virtual std::uint32_t TrackPopupMenu(const PopupMenu& menu, Point at) = 0;

  // Shell.
  virtual std::uint32_t TickCount() = 0;        // milliseconds, wraps at 2^32
  virtual std::uint32_t DoubleClickTime() = 0;  // milliseconds
  virtual void OpenUrl(const std::string& url) = 0;
};

// The host of this platform: on Linux a headless desktop with no notification area.
std::unique_ptr<TrayHost> CreateDefaultTrayHost();

}  // namespace platform::tray
