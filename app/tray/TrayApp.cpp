/*
 * Runs the tray icon: a hidden-window message handler that shows the menu, applies the user's
 * choice to the engine and ends the program's message loop. Construction creates the window and
 * then the icon; Run then blocks while the host delivers messages to HandleMessage. Leaving goes
 * through Quit, which destroys the window, whose destroy message posts the quit that ends the
 * loop. The flags hwnd_, iconAdded_ and quitting_ record what exists, so that teardown happens
 * once, whether Quit or the destructor gets there first.
 */
#include "app/tray/TrayApp.h"

#include <optional>

#include "base/Log.h"

using platform::tray::WindowMessage;

namespace {
constexpr std::uint32_t kNotifyFlags =
    platform::tray::kNotifyFlagMessage | platform::tray::kNotifyFlagIcon | platform::tray::kNotifyFlagTip;
}

TrayApp::TrayApp(TrayEngine& engine) : TrayApp(engine, platform::tray::CreateDefaultTrayHost()) {}

TrayApp::TrayApp(TrayEngine& engine, std::unique_ptr<platform::tray::TrayHost> host)
    : ownedHost_(std::move(host)), engine_(engine), host_(*ownedHost_) {
  CreateWindowAndIcon();
}

TrayApp::TrayApp(TrayEngine& engine, platform::tray::TrayHost& host) : engine_(engine), host_(host) {
  CreateWindowAndIcon();
}

void TrayApp::CreateWindowAndIcon() {
  host_.RegisterWindowClass(kTrayWindowClass);
  // On failure the object stays usable but has no icon, and RequestQuit falls back to the thread's
  // own queue.
  if (!host_.CreateTrayWindow(kTrayWindowClass, kTrayWindowTitle, this)) {
    Log(LogLevel::Error, "TrayApp: CreateWindowExW failed");
    return;
  }
  hwnd_ = true;
  nid_.iconId = 1;
  nid_.flags = kNotifyFlags;
  nid_.callbackMessage = kTrayIconMessage;
  nid_.tip = kTrayTipText;
  // Loaded before AddIcon so that nid_ already holds the image when the icon is first shown.
  LoadThemeIcon();
  taskbarCreatedMessage_ = host_.RegisterWindowMessage("TaskbarCreated");
  AddIcon();
}

TrayApp::~TrayApp() {
  if (iconAdded_) {
    host_.DeleteIcon(nid_);
    iconAdded_ = false;
  }
  if (hwnd_) {
    // Set before the window goes, so a message handled during its destruction cannot add the icon
    // again.
    quitting_ = true;
    host_.DestroyTrayWindow();
    hwnd_ = false;
  }
  if (hicon_ != 0) host_.DestroyIcon(hicon_);
}

void TrayApp::Run() { host_.RunMessageLoop(); }

// Also called from the signal thread, so it only posts; the teardown itself happens in Quit on the
// loop's thread.
void TrayApp::RequestQuit() {
  // Without a window nothing could ever end the loop, so the request goes to the loop itself.
  if (hwnd_ && host_.PostToWindow(kQuitRequestMessage, 0, 0)) return;
  host_.PostThreadQuit();
}

std::intptr_t TrayApp::HandleMessage(const WindowMessage& message) {
  // The taskbar was created anew, for instance after Explorer restarted, and has lost its icons.
  // Clearing iconAdded_ is what lets AddIcon run again. The message number is obtained at run
  // time, so it cannot be a case label.
  if (taskbarCreatedMessage_ != 0 && message.message == taskbarCreatedMessage_) {
    iconAdded_ = false;
    AddIcon();
    return 0;
  }
  switch (message.message) {
    case kTrayIconMessage:
      if (message.lParam == platform::tray::kIconContextMenu || message.lParam == platform::tray::kIconRightButtonUp) {
        ShowMenu();
      } else if (message.lParam == platform::tray::kIconLeftButtonUp) {
        OpenWebsite();
      }
      return 0;
    case kQuitRequestMessage:
    case platform::tray::kMsgClose:  // asked from outside, e.g. by the installer replacing the program
      Quit();
      return 0;
    case platform::tray::kMsgSettingChange:
      if (message.text == "ImmersiveColorSet") LoadThemeIcon();
      return 0;
    case platform::tray::kMsgDestroy:
      host_.PostQuitMessage(0);
      return 0;
    case platform::tray::kMsgQueryEndSession:
      // Agrees to the session ending but tears nothing down, since another program may still
      // refuse. The end-session message has a non-zero wParam only when the session really ends.
      return 1;
    case platform::tray::kMsgEndSession:
      if (message.wParam != 0) Quit();
      return 0;
    default:
      return host_.DefaultWindowProc(message);
  }
}

void TrayApp::AddIcon() {
  if (iconAdded_ || quitting_) return;
  if (host_.AddIcon(nid_)) {
    iconAdded_ = true;
  } else {
    Log(LogLevel::Warn, "TrayApp: Shell_NotifyIcon(NIM_ADD) failed; retrying when the taskbar is created");
  }
}

bool TrayApp::IsLightTheme() {
  const auto value = host_.ReadLightThemeValue();
  return value.has_value() && *value != 0;
}

void TrayApp::LoadThemeIcon() {
  const platform::tray::IconHandle icon =
      host_.LoadIconResource(IsLightTheme() ? kLightTaskbarIconResource : kDarkTaskbarIconResource);
  // A failed load keeps the icon already in use.
  if (icon == 0) return;
  const platform::tray::IconHandle previous = hicon_;
  hicon_ = icon;
  nid_.icon = icon;
  if (iconAdded_) {
    // Narrowed to the icon for this one update, then restored, because AddIcon reuses nid_ and
    // needs the message and tip flags too.
    nid_.flags = platform::tray::kNotifyFlagIcon;
    host_.ModifyIcon(nid_);
    nid_.flags = kNotifyFlags;
  }
  // The old handle is freed last, after the taskbar has been given the new one.
  if (previous != 0) host_.DestroyIcon(previous);
}

void TrayApp::OpenWebsite() {
  // The second click of a double click must not open a second page. With the last opening at tick
  // 4294967196 and now at 200, the difference is 300, which a double-click time of 500 ignores.
  const std::uint32_t now = host_.TickCount();
  // Unsigned difference: harmless across the tick counter's wrap-around.
  if (static_cast<std::uint32_t>(now - lastOpenTick_) >= host_.DoubleClickTime()) {
    lastOpenTick_ = now;
    host_.OpenUrl(kWebsiteUrl);
  }
}

void TrayApp::Quit() {
  if (quitting_) return;
  // Set before the teardown, so a nested or repeated call returns at once.
  quitting_ = true;
  if (iconAdded_) {
    host_.DeleteIcon(nid_);
    iconAdded_ = false;
  }
  host_.DestroyTrayWindow();
  hwnd_ = false;
}

void TrayApp::ShowMenu() {
  const platform::tray::Point at = host_.CursorPosition();
  // Asked in this order (function arguments would be evaluated in any order).
  const Result<EngineState> state = engine_.GetState();
  const Result<BackendList> backends = engine_.ListAudioBackends();
  const Result<std::vector<AudioDeviceInfo>> devices = engine_.ListAudioDevices();
  const TrayMenuModel model = BuildTrayMenu(state, backends, devices);

  // The choice is resolved against the same model that was shown, so a device list that changes
  // while the menu is open cannot shift its meaning.
  const TrayCommand command = ResolveTrayCommand(model, host_.TrackPopupMenu(model.menu, at));
  std::optional<EngineError> failure;
  switch (command.kind) {
    case TrayCommand::Kind::Quit:
      Quit();
      break;
    case TrayCommand::Kind::SelectBackend:
      if (const Result<BackendSelected> r = engine_.SelectBackend(command.id); !r.ok()) failure = r.error();
      break;
    case TrayCommand::Kind::SelectPlayback: {
      DeviceSelection selection;
      selection.playbackDeviceId = command.id;
      if (const Result<EngineState> r = engine_.SelectDevices(selection); !r.ok()) failure = r.error();
      break;
    }
    case TrayCommand::Kind::SelectCapture: {
      DeviceSelection selection;
      selection.captureGiven = true;
      selection.captureDeviceId = command.id;
      if (const Result<EngineState> r = engine_.SelectDevices(selection); !r.ok()) failure = r.error();
      break;
    }
    case TrayCommand::Kind::None:
      break;
  }
  // Told after the switch, so that all three kinds of selection share one way of reporting.
  if (failure) TellFailedChoice(FailedChoiceNotice(command, *failure));
}

void TrayApp::TellFailedChoice(const TrayNotice& notice) {
  // The user chose from the menu and is looking at the icon: say it there, not only in the log.
  Log(LogLevel::Warn, "TrayApp: " + notice.title + ": " + notice.text);
  // Without an icon there is nothing to attach a balloon to, so the log is the only place left.
  if (!iconAdded_ || !host_.ShowBalloon(nid_, notice.title, notice.text)) {
    Log(LogLevel::Warn, "TrayApp: the notification could not be shown");
  }
}
