#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray/TrayHost.h"

namespace platform::tray {

// What the desktop around a headless host offers. The Linux program runs with the
// defaults: a window (our own message queue), no notification area, a dark theme, and
// menus that nobody can open.
struct HeadlessDesktop {
  bool canCreateWindow = true;
  bool notificationArea = false;
  std::optional<std::uint32_t> lightThemeValue;
  std::uint32_t doubleClickTimeMs = 500;
  // Shows a menu and returns the chosen command (0: dismissed). Empty: always dismissed.
  std::function<std::uint32_t(const PopupMenu&)> presentMenu;
  // Milliseconds since start; empty: the monotonic clock.
  std::function<std::uint32_t()> tickCount;
  // Empty: hand the address to xdg-open in the background.
  std::function<void(const std::string&)> openUrl;
};

// A tray host without a graphical desktop: a real message queue and loop for the UI
// thread, and a notification area that exists only when the desktop says so. It can
// also play the desktop's part (taskbar restart, theme switch) for the tray's tests.
class HeadlessTrayHost : public TrayHost {
 public:
  explicit HeadlessTrayHost(HeadlessDesktop desktop = {});
  ~HeadlessTrayHost() override;

  void RegisterWindowClass(const std::string& className) override;
  bool CreateTrayWindow(const std::string& className, const std::string& title, WindowHandler* handler) override;
  void DestroyTrayWindow() override;
  std::intptr_t DefaultWindowProc(const WindowMessage& message) override;
  std::uint32_t RegisterWindowMessage(const std::string& name) override;

  int RunMessageLoop() override;
  void PostQuitMessage(int exitCode) override;
  bool PostToWindow(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;
  void PostThreadQuit() override;

  bool AddIcon(const NotifyIconData& data) override;
  bool ModifyIcon(const NotifyIconData& data) override;
  bool DeleteIcon(const NotifyIconData& data) override;
  // Shown only while the icon is; kept for Balloons().
  bool ShowBalloon(const NotifyIconData& data, const std::string& title, const std::string& text) override;
  IconHandle LoadIconResource(int resourceId) override;
  void DestroyIcon(IconHandle icon) override;
  std::optional<std::uint32_t> ReadLightThemeValue() override;

  Point CursorPosition() override;
  std::uint32_t TrackPopupMenu(const PopupMenu& menu, Point at) override;

  std::uint32_t TickCount() override;
  std::uint32_t DoubleClickTime() override;
  void OpenUrl(const std::string& url) override;

  // The desktop's side. Any thread.
  // The taskbar (re)starts: a notification area appears, empty, and "TaskbarCreated"
  // goes to the window.
  void RestartTaskbar();
  // Changes the theme value without announcing it.
  void SetLightThemeValue(std::optional<std::uint32_t> lightThemeValue);
  // Changes the theme value and announces it the way the platform does.
  void SwitchTheme(std::optional<std::uint32_t> lightThemeValue);
  // Posts a settings-change message carrying `area`.
  void PostSettingChange(const std::string& area);

  // What the desktop shows. Any thread.
  bool WindowExists() const;
  // Resource id of the icon in the notification area, 0 when none is shown.
  int ShownIconResource() const;
  std::string ShownTip() const;
  // Icons loaded and not yet destroyed.
  std::size_t LiveIconCount() const;
  // The balloons shown so far, oldest first.
  struct Balloon {
    std::string title;
    std::string text;
  };
  std::vector<Balloon> Balloons() const;

 private:
  struct Posted {
    bool quit = false;
    int exitCode = 0;
    WindowMessage message;
  };
  void Enqueue(Posted posted);

  HeadlessDesktop desktop_;  // notificationArea and lightThemeValue change under mutex_

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Posted> queue_;
  bool window_ = false;
  WindowHandler* handler_ = nullptr;  // UI thread only
  std::map<std::string, std::uint32_t> registeredMessages_;
  std::optional<NotifyIconData> shownIcon_;
  std::vector<Balloon> balloons_;
  std::map<IconHandle, int> liveIcons_;  // handle -> resource id
  IconHandle nextIcon_ = 1;
};

}  // namespace platform::tray
