#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/tray/TrayEngine.h"
#include "app/tray/TrayMenu.h"
#include "platform/tray/TrayHost.h"

// Messages of the tray window.
constexpr std::uint32_t kTrayIconMessage = platform::tray::kMsgApp + 1;     // 0x8001
constexpr std::uint32_t kQuitRequestMessage = platform::tray::kMsgApp + 2;  // 0x8002

constexpr const char* kTrayWindowClass = "TarvioBridgeTrayWnd";
constexpr const char* kTrayWindowTitle = "TarvioBridge";
constexpr int kProgramIconResource = 101;  // shown by the file manager only
constexpr int kDarkTaskbarIconResource = 102;
constexpr int kLightTaskbarIconResource = 103;
constexpr const char* kWebsiteUrl = "https://tarvio.com/";

// The notification-area application: a hidden window with an icon whose menu picks the
// backend and devices, and the UI thread's message loop. Everything but RequestQuit runs
// on the thread that constructed it.
class TrayApp : public platform::tray::WindowHandler {
 public:
  // Uses this platform's default host.
  explicit TrayApp(TrayEngine& engine);
  TrayApp(TrayEngine& engine, platform::tray::TrayHost& host);
  ~TrayApp() override;
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Runs the message loop until the window is destroyed (or, when no window could be
  // made, until a quit request).
  void Run();
  // Any thread, never blocks.
  void RequestQuit();

  std::intptr_t HandleMessage(const platform::tray::WindowMessage& message) override;

 private:
  TrayApp(TrayEngine& engine, std::unique_ptr<platform::tray::TrayHost> host);
  void CreateWindowAndIcon();
  void AddIcon();
  void LoadThemeIcon();
  bool IsLightTheme();
  void OpenWebsite();
  void Quit();
  void ShowMenu();
  void TellFailedChoice(const TrayNotice& notice);

  std::unique_ptr<platform::tray::TrayHost> ownedHost_;
  TrayEngine& engine_;
  platform::tray::TrayHost& host_;
  std::uint32_t lastOpenTick_ = 0;
  std::atomic<bool> hwnd_{false};  // the window exists; read by RequestQuit
  platform::tray::IconHandle hicon_ = 0;
  platform::tray::NotifyIconData nid_;
  std::uint32_t taskbarCreatedMessage_ = 0;
  bool iconAdded_ = false;
  bool quitting_ = false;
};
