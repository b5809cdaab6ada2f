#pragma once

#include <windows.h>

// The tray interface has a method of this name; the platform's macro would rename it.
#undef RegisterWindowMessage

#include <atomic>

#include "platform/tray/TrayHost.h"

namespace platform::tray {

// The desktop's tray services: a hidden top-level window with its message loop on the
// UI thread (the thread that made the host), the notification-area icon, popup menus,
// icon resources, the taskbar theme from the registry, and the shell.
class Win32TrayHost : public TrayHost {
 public:
  Win32TrayHost();
  ~Win32TrayHost() override;
  Win32TrayHost(const Win32TrayHost&) = delete;
  Win32TrayHost& operator=(const Win32TrayHost&) = delete;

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
  bool ShowBalloon(const NotifyIconData& data, const std::string& title, const std::string& text) override;
  IconHandle LoadIconResource(int resourceId) override;
  void DestroyIcon(IconHandle icon) override;
  std::optional<std::uint32_t> ReadLightThemeValue() override;

  Point CursorPosition() override;
  std::uint32_t TrackPopupMenu(const PopupMenu& menu, Point at) override;

  std::uint32_t TickCount() override;
  std::uint32_t DoubleClickTime() override;
  void OpenUrl(const std::string& url) override;

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  bool NotifyIcon(DWORD action, const NotifyIconData& data);

  const DWORD uiThread_;
  const HINSTANCE instance_;
  std::atomic<HWND> hwnd_{nullptr};  // read by PostToWindow on any thread
  WindowHandler* handler_ = nullptr;
};

}  // namespace platform::tray
