/*
 * Stands in for a desktop's tray in memory: one window, one icon, a message queue and the list of
 * balloons shown. Any thread may post messages, while RunMessageLoop takes them in order and
 * passes them to the window's handler until a quit entry arrives. One mutex guards this state and
 * is released before the handler is called, because the handler may call back into the host. The
 * desktop description given at construction decides what succeeds and can supply the menu choice,
 * the clock and the link opener.
 */
#include "platform/linux/HeadlessTrayHost.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "base/ThreadName.h"

extern char** environ;

namespace platform::tray {
namespace {

// Windows likewise numbers registered messages from 0xC000 up, which keeps them clear of the fixed
// message ids.
constexpr std::uint32_t kFirstRegisteredMessage = 0xC000;
constexpr int kFirstIconResource = 101;
constexpr int kLastIconResource = 103;

// Starts xdg-open for the address and reaps it in the background; failures are silent,
// as a desktop without a browser simply opens nothing.
void LaunchBrowser(const std::string& url) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return;
  sigset_t none;
  sigemptyset(&none);
  // Our threads block the stop signals; the browser launcher must not inherit that.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // argv needs writable characters, so both strings are local copies that outlive the spawn call.
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  // waitpid blocks until the launcher exits, so it gets its own thread; without it the finished
  // child would remain a zombie. The thread captures only the pid and touches nothing of the host.
  std::thread([pid] {
    SetCurrentThreadName("browser-reap");
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace

HeadlessTrayHost::HeadlessTrayHost(HeadlessDesktop desktop) : desktop_(std::move(desktop)) {}

HeadlessTrayHost::~HeadlessTrayHost() = default;

void HeadlessTrayHost::RegisterWindowClass(const std::string& /*className*/) {}

bool HeadlessTrayHost::CreateTrayWindow(const std::string& /*className*/, const std::string& /*title*/,
                                        WindowHandler* handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second window is refused while one exists. The handler is kept as a plain pointer, so it
  // must stay valid until the window is destroyed.
  if (!desktop_.canCreateWindow || window_) return false;
  window_ = true;
  handler_ = handler;
  return true;
}

void HeadlessTrayHost::DestroyTrayWindow() {
  WindowHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!window_) return;
    handler = handler_;
  }
  // Called without the lock, since the handler may post a quit, which takes the same mutex. The
  // window still counts as existing here, so messages posted meanwhile are accepted into the
  // queue.
  handler->HandleMessage(WindowMessage{kMsgDestroy, 0, 0, {}});
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = false;
  handler_ = nullptr;
}

std::intptr_t HeadlessTrayHost::DefaultWindowProc(const WindowMessage& /*message*/) { return 0; }

std::uint32_t HeadlessTrayHost::RegisterWindowMessage(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = registeredMessages_.find(name);
  if (it != registeredMessages_.end()) return it->second;
  // Entries are never removed, so the map's size gives the next free id: the first name gets
  // 0xC000, the second 0xC001. A repeated name returns its earlier id.
  const auto id = static_cast<std::uint32_t>(kFirstRegisteredMessage + registeredMessages_.size());
  registeredMessages_.emplace(name, id);
  return id;
}

int HeadlessTrayHost::RunMessageLoop() {
  for (;;) {
    Posted posted;
    WindowHandler* handler = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return !queue_.empty(); });
      posted = std::move(queue_.front());
      queue_.pop_front();
      // Tested before the window check, so a quit posted while the window is being destroyed still
      // ends the loop.
      if (posted.quit) return posted.exitCode;
      // Messages still queued for a window that is gone are dropped.
      if (!window_) continue;
      handler = handler_;
    }
    handler->HandleMessage(posted.message);
  }
}

void HeadlessTrayHost::Enqueue(Posted posted) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(posted));
  }
  cv_.notify_one();
}

// The quit joins the end of the queue, so messages posted earlier are taken first. It needs no
// window.
void HeadlessTrayHost::PostQuitMessage(int exitCode) {
  Posted posted;
  posted.quit = true;
  posted.exitCode = exitCode;
  Enqueue(std::move(posted));
}

bool HeadlessTrayHost::PostToWindow(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The window check and the push share one lock, so the window cannot vanish between them.
    // False means nothing was queued.
    if (!window_) return false;
    Posted posted;
    posted.message = WindowMessage{message, wParam, lParam, {}};
    queue_.push_back(std::move(posted));
  }
  cv_.notify_one();
  return true;
}

void HeadlessTrayHost::PostThreadQuit() { PostQuitMessage(0); }

bool HeadlessTrayHost::AddIcon(const NotifyIconData& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holds a single icon: adding again fails until DeleteIcon or RestartTaskbar clears it.
  if (!desktop_.notificationArea || shownIcon_) return false;
  shownIcon_ = data;
  return true;
}

bool HeadlessTrayHost::ModifyIcon(const NotifyIconData& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!shownIcon_ || shownIcon_->iconId != data.iconId) return false;
  // Only the fields named by the flags change; with just the icon flag set, the tip and callback
  // message stay as they were.
  if (data.flags & kNotifyFlagIcon) shownIcon_->icon = data.icon;
  if (data.flags & kNotifyFlagTip) shownIcon_->tip = data.tip;
  if (data.flags & kNotifyFlagMessage) shownIcon_->callbackMessage = data.callbackMessage;
  return true;
}

bool HeadlessTrayHost::DeleteIcon(const NotifyIconData& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!shownIcon_ || shownIcon_->iconId != data.iconId) return false;
  shownIcon_.reset();
  return true;
}

bool HeadlessTrayHost::ShowBalloon(const NotifyIconData& data, const std::string& title, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!shownIcon_ || shownIcon_->iconId != data.iconId) return false;
  // Balloons are only recorded, in order, and stay listed after the icon is deleted.
  balloons_.push_back(Balloon{title, text});
  return true;
}

std::vector<HeadlessTrayHost::Balloon> HeadlessTrayHost::Balloons() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return balloons_;
}

IconHandle HeadlessTrayHost::LoadIconResource(int resourceId) {
  if (resourceId < kFirstIconResource || resourceId > kLastIconResource) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // Each load makes a new handle, even for a resource loaded before, so each one needs its own
  // DestroyIcon. 0 is the failure result.
  const IconHandle handle = nextIcon_++;
  liveIcons_.emplace(handle, resourceId);
  return handle;
}

void HeadlessTrayHost::DestroyIcon(IconHandle icon) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown handle is ignored. If the shown icon still uses this one, ShownIconResource reports
  // 0 from then on.
  liveIcons_.erase(icon);
}

std::optional<std::uint32_t> HeadlessTrayHost::ReadLightThemeValue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return desktop_.lightThemeValue;
}

Point HeadlessTrayHost::CursorPosition() { return {}; }

std::uint32_t HeadlessTrayHost::TrackPopupMenu(const PopupMenu& menu, Point /*at*/) {
  // Runs without the lock, so the callback may use the host. Without a callback the result is 0,
  // as if nothing was chosen.
  const std::uint32_t command = desktop_.presentMenu ? desktop_.presentMenu(menu) : 0;
  // The platform needs a message after a tracked menu so that it closes properly.
  PostToWindow(kMsgNull, 0, 0);
  return command;
}

std::uint32_t HeadlessTrayHost::TickCount() {
  if (desktop_.tickCount) return desktop_.tickCount();
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps the low 32 bits, so the count wraps after about 49.7 days; unsigned subtraction
  // still gives correct short intervals.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::uint32_t HeadlessTrayHost::DoubleClickTime() { return desktop_.doubleClickTimeMs; }

void HeadlessTrayHost::OpenUrl(const std::string& url) {
  if (desktop_.openUrl) {
    desktop_.openUrl(url);
  } else {
    LaunchBrowser(url);
  }
}

void HeadlessTrayHost::RestartTaskbar() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    desktop_.notificationArea = true;
    // The icon is dropped before the message goes out, so a handler that answers by calling
    // AddIcon succeeds. The lock must be released first, as both calls below take it.
    shownIcon_.reset();
  }
  PostToWindow(RegisterWindowMessage("TaskbarCreated"), 0, 0);
}

void HeadlessTrayHost::SetLightThemeValue(std::optional<std::uint32_t> lightThemeValue) {
  std::lock_guard<std::mutex> lock(mutex_);
  desktop_.lightThemeValue = lightThemeValue;
}

void HeadlessTrayHost::SwitchTheme(std::optional<std::uint32_t> lightThemeValue) {
  // The value is stored before the message is posted, so a handler that reads it in response sees
  // the new theme.
  SetLightThemeValue(lightThemeValue);
  PostSettingChange("ImmersiveColorSet");
}

void HeadlessTrayHost::PostSettingChange(const std::string& area) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!window_) return;
    Posted posted;
    // The area name travels in the message's text field, which PostToWindow leaves empty.
    posted.message = WindowMessage{kMsgSettingChange, 0, 0, area};
    queue_.push_back(std::move(posted));
  }
  cv_.notify_one();
}

bool HeadlessTrayHost::WindowExists() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_;
}

int HeadlessTrayHost::ShownIconResource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!shownIcon_) return 0;
  // The shown icon stores only a handle; looking it up among the live ones gives the resource id,
  // or 0 once it was destroyed.
  auto it = liveIcons_.find(shownIcon_->icon);
  return it == liveIcons_.end() ? 0 : it->second;
}

std::string HeadlessTrayHost::ShownTip() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shownIcon_ ? shownIcon_->tip : std::string();
}

std::size_t HeadlessTrayHost::LiveIconCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return liveIcons_.size();
}

std::unique_ptr<TrayHost> CreateDefaultTrayHost() { return std::make_unique<HeadlessTrayHost>(); }

}  // namespace platform::tray
