/*
 * Runs a notification-area icon on the Win32 API: one hidden window receives the icon's messages,
 * and a message loop delivers them. The window carries a pointer to its host, so the static
 * WindowProc finds the object and Dispatch hands the message to the handler. The order is to
 * register the class, create the window, add the icon and run the loop, on the thread that
 * constructed the host. hwnd_ is set once creation succeeds and cleared by the window's last
 * message. Other threads can reach the loop through PostToWindow and PostThreadQuit.
 */
#include "platform/win32/Win32TrayHost.h"

#include <shellapi.h>

#include <cwchar>

#include "platform/win32/Utf.h"

namespace platform::tray {

using win32::Utf8ToWide;
using win32::WideToUtf8;

namespace {

constexpr const wchar_t* kThemeKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr const wchar_t* kThemeValue = L"SystemUsesLightTheme";

// Builds one level of a popup menu; submenus are owned by their parent and go with it.
HMENU BuildMenu(const PopupMenu& entries, bool popup) {
  HMENU menu = popup ? CreatePopupMenu() : CreateMenu();
  if (menu == nullptr) return nullptr;
  UINT position = 0;
  for (const MenuEntry& entry : entries) {
    // Has to live until InsertMenuItemW below, which copies the text; dwTypeData is just a pointer
    // into it.
    std::wstring label = Utf8ToWide(entry.label);
    MENUITEMINFOW item{};
    item.cbSize = sizeof(item);
    item.fMask = MIIM_FTYPE | MIIM_STATE;
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        item.fType = MFT_SEPARATOR;
        break;
      case MenuEntry::Kind::Submenu:
        item.fMask |= MIIM_SUBMENU | MIIM_STRING;
        item.fType = MFT_STRING;
        item.hSubMenu = BuildMenu(entry.children, true);
        item.dwTypeData = label.data();
        break;
      case MenuEntry::Kind::Command:
        item.fMask |= MIIM_ID | MIIM_STRING;
        // MFT_RADIOCHECK picks the bullet in place of the tick; MFS_CHECKED below makes it appear.
        item.fType = MFT_STRING | (entry.radioChecked ? MFT_RADIOCHECK : 0);
        item.wID = entry.id;
        item.dwTypeData = label.data();
        break;
    }
    if (!entry.enabled) item.fState |= MFS_DISABLED;
    if (entry.grayed) item.fState |= MFS_GRAYED;
    if (entry.radioChecked) item.fState |= MFS_CHECKED;
    InsertMenuItemW(menu, position++, TRUE, &item);
  }
  return menu;
}

}  // namespace

// The constructing thread is remembered as the target of PostThreadQuit, so it must be the one
// that runs the loop.
Win32TrayHost::Win32TrayHost() : uiThread_(GetCurrentThreadId()), instance_(GetModuleHandleW(nullptr)) {}

Win32TrayHost::~Win32TrayHost() {
  if (HWND hwnd = hwnd_.load()) DestroyWindow(hwnd);
}

void Win32TrayHost::RegisterWindowClass(const std::string& className) {
  const std::wstring name = Utf8ToWide(className);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &Win32TrayHost::WindowProc;
  wc.hInstance = instance_;
  wc.lpszClassName = name.c_str();
  RegisterClassExW(&wc);
}

bool Win32TrayHost::CreateTrayWindow(const std::string& className, const std::string& title, WindowHandler* handler) {
  // The handler must stay alive until the window is gone, as destroying the window still sends it
  // messages.
  handler_ = handler;
  const std::wstring wideClass = Utf8ToWide(className);
  const std::wstring wideTitle = Utf8ToWide(title);
  // A top-level window, not a message-only one, because broadcasts such as WM_SETTINGCHANGE go to
  // top-level windows. The last argument comes back in WM_NCCREATE.
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, wideClass.c_str(), wideTitle.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                              instance_, this);
  if (hwnd == nullptr) {
    handler_ = nullptr;
    return false;
  }
  hwnd_ = hwnd;
  return true;
}

void Win32TrayHost::DestroyTrayWindow() {
  if (HWND hwnd = hwnd_.load()) DestroyWindow(hwnd);
}

LRESULT CALLBACK Win32TrayHost::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // This message brings lpCreateParams. Earlier ones, such as WM_GETMINMAXINFO, find a null host
  // and get the default handling.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* host = reinterpret_cast<Win32TrayHost*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (host == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  return host->Dispatch(hwnd, message, wParam, lParam);
}

LRESULT Win32TrayHost::Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCDESTROY) {
    // The last message of the window: nothing may reach it (or us) through it afterwards.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    hwnd_ = nullptr;
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  if (handler_ == nullptr || hwnd_.load() == nullptr) {
    // Messages of the creation itself, before the window is ours.
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  WindowMessage m;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  // The text lParam points to belongs to the sender, so it is converted while the message is being
  // handled.
  if (message == WM_SETTINGCHANGE && lParam != 0) m.text = WideToUtf8(reinterpret_cast<const wchar_t*>(lParam));
  return handler_->HandleMessage(m);
}

std::intptr_t Win32TrayHost::DefaultWindowProc(const WindowMessage& message) {
  return DefWindowProcW(hwnd_.load(), message.message, message.wParam, message.lParam);
}

std::uint32_t Win32TrayHost::RegisterWindowMessage(const std::string& name) {
  return ::RegisterWindowMessageW(Utf8ToWide(name).c_str());
}

int Win32TrayHost::RunMessageLoop() {
  MSG msg{};
  for (;;) {
    // The null window argument also lets in thread messages, which PostThreadQuit relies on.
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(msg.wParam);  // the quit message
    if (got == -1) return -1;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void Win32TrayHost::PostQuitMessage(int exitCode) { ::PostQuitMessage(exitCode); }

// Queues the message and returns without waiting for it to be handled, so other threads can use
// it; false means there is no window or the post failed.
bool Win32TrayHost::PostToWindow(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  HWND hwnd = hwnd_.load();
  return hwnd != nullptr && PostMessageW(hwnd, message, wParam, lParam) != FALSE;
}

// PostQuitMessage acts on the calling thread, so another thread has to use this one; the loop then
// returns 0.
void Win32TrayHost::PostThreadQuit() { PostThreadMessageW(uiThread_, WM_QUIT, 0, 0); }

bool Win32TrayHost::NotifyIcon(DWORD action, const NotifyIconData& data) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd_.load();
  nid.uID = data.iconId;
  nid.uFlags = data.flags;
  nid.uCallbackMessage = data.callbackMessage;
  nid.hIcon = reinterpret_cast<HICON>(data.icon);
  const std::wstring tip = Utf8ToWide(data.tip);
  const std::size_t room = sizeof(nid.szTip) / sizeof(nid.szTip[0]) - 1;
  // nid starts zeroed and one character is left free, so a cut text stays terminated: a
  // 200-character tip fills 127 of the 128.
  std::wmemcpy(nid.szTip, tip.c_str(), tip.size() < room ? tip.size() : room);
  return Shell_NotifyIconW(action, &nid) != FALSE;
}

bool Win32TrayHost::AddIcon(const NotifyIconData& data) { return NotifyIcon(NIM_ADD, data); }

bool Win32TrayHost::ModifyIcon(const NotifyIconData& data) { return NotifyIcon(NIM_MODIFY, data); }

bool Win32TrayHost::DeleteIcon(const NotifyIconData& data) { return NotifyIcon(NIM_DELETE, data); }

// Shows the balloon on the icon already added under the same window and id. NIF_INFO alone leaves
// its tip, image and callback as they are. Title and text are cut at 63 and 255 characters.
bool Win32TrayHost::ShowBalloon(const NotifyIconData& data, const std::string& title, const std::string& text) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd_.load();
  nid.uID = data.iconId;
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = NIIF_WARNING;
  const std::wstring wideTitle = Utf8ToWide(title);
  const std::wstring wideText = Utf8ToWide(text);
  const std::size_t titleRoom = sizeof(nid.szInfoTitle) / sizeof(nid.szInfoTitle[0]) - 1;
  const std::size_t textRoom = sizeof(nid.szInfo) / sizeof(nid.szInfo[0]) - 1;
  std::wmemcpy(nid.szInfoTitle, wideTitle.c_str(), wideTitle.size() < titleRoom ? wideTitle.size() : titleRoom);
  std::wmemcpy(nid.szInfo, wideText.c_str(), wideText.size() < textRoom ? wideText.size() : textRoom);
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

// Loaded at the system's small-icon size and without LR_SHARED, so the caller owns it and gives it
// back through DestroyIcon. 0 means failure.
IconHandle Win32TrayHost::LoadIconResource(int resourceId) {
  HANDLE icon = LoadImageW(instance_, MAKEINTRESOURCEW(resourceId), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                           GetSystemMetrics(SM_CYSMICON), 0);
  return reinterpret_cast<IconHandle>(icon);
}

void Win32TrayHost::DestroyIcon(IconHandle icon) {
  if (icon != 0) ::DestroyIcon(reinterpret_cast<HICON>(icon));
}

// Gives nullopt for a missing value or one that is not a DWORD; choosing a default is left to the
// caller.
std::optional<std::uint32_t> Win32TrayHost::ReadLightThemeValue() {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER, kThemeKey, kThemeValue, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

Point Win32TrayHost::CursorPosition() {
  POINT p{};
  GetCursorPos(&p);
  return {p.x, p.y};
}

std::uint32_t Win32TrayHost::TrackPopupMenu(const PopupMenu& menu, Point at) {
  HWND hwnd = hwnd_.load();
  HMENU popup = BuildMenu(menu, true);
  if (popup == nullptr || hwnd == nullptr) {
    if (popup != nullptr) DestroyMenu(popup);
    return 0;
  }
  // The menu closes when the user clicks elsewhere only if our window is in front, and
  // the null message afterwards lets the next menu open on the first click.
  SetForegroundWindow(hwnd);
  // TPM_RETURNCMD makes the call return the chosen id, and TPM_NONOTIFY keeps menu notifications
  // from the window. Since 0 stands for no choice, a command must not use id 0. The alignment
  // flags put the menu above and left of the point.
  const BOOL command = ::TrackPopupMenu(popup, TPM_RETURNCMD | TPM_NONOTIFY | TPM_BOTTOMALIGN | TPM_RIGHTALIGN, at.x,
                                        at.y, 0, hwnd, nullptr);
  PostMessageW(hwnd, WM_NULL, 0, 0);
  DestroyMenu(popup);
  return command > 0 ? static_cast<std::uint32_t>(command) : 0;
}

// Wraps to 0 after about 49.7 days, so compare ticks by unsigned subtraction: from 0xFFFFFF00 to
// 0x100 is 0x200, or 512 ms.
std::uint32_t Win32TrayHost::TickCount() { return GetTickCount(); }

std::uint32_t Win32TrayHost::DoubleClickTime() { return GetDoubleClickTime(); }

void Win32TrayHost::OpenUrl(const std::string& url) {
  ShellExecuteW(nullptr, L"open", Utf8ToWide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace platform::tray

namespace platform::tray {

std::unique_ptr<TrayHost> CreateDefaultTrayHost() { return std::make_unique<Win32TrayHost>(); }

}  // namespace platform::tray
