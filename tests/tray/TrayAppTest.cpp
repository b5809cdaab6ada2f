/*
 * Drives TrayApp without a real desktop: a Desktop supplies the scripted menu choice, clock and
 * URL opener, a HeadlessTrayHost stands for the window and notification area, and a ScriptedEngine
 * answers and records engine calls. A test usually posts messages to the host, lets Run handle
 * them on its own thread, and then checks the icon, balloons, opened URLs and recorded calls. Run
 * returns after a quit: RequestQuit also destroys the window, while Pump keeps it for further
 * steps. Desktop, host and engine are declared before the app because the app works on references
 * to them.
 */
#include "app/tray/TrayApp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/LogSinks.h"
#include "platform/linux/HeadlessTrayHost.h"

using platform::tray::HeadlessDesktop;
using platform::tray::HeadlessTrayHost;
using platform::tray::MenuEntry;
using platform::tray::PopupMenu;

namespace {

// Replies as the engine gives them; records every call in order.
class ScriptedEngine : public TrayEngine {
 public:
  EngineState state{"audiograph", 48000, 40, {}, std::nullopt, std::nullopt, {}};
  BackendList backends{
      {{"wasapi_exclusive", ""}, {"wasapi_shared", ""}, {"wasapi_shared_lowlatency", ""}, {"audiograph", ""}},
      "audiograph"};
  // The menu tests pick devices by name and expect the id in the recorded call: "Headphones" must
  // come out as hp, "Microphone" as mic.
  std::vector<AudioDeviceInfo> devices{{"spk", "Speakers", true, "render"},
                                       {"hp", "Headphones", false, "render"},
                                       {"mic", "Microphone", true, "capture"}};

  Result<EngineState> GetState() override { return Record("GetState", Result<EngineState>(state)); }
  Result<BackendList> ListAudioBackends() override {
    return Record("ListAudioBackends", Result<BackendList>(backends));
  }
  Result<std::vector<AudioDeviceInfo>> ListAudioDevices() override {
    return Record("ListAudioDevices", Result<std::vector<AudioDeviceInfo>>(devices));
  }
  // Both errors start empty, so selections succeed; a test sets them before the loop runs to have
  // the engine refuse.
  std::optional<EngineError> selectBackendError;
  std::optional<EngineError> selectDevicesError;

  Result<BackendSelected> SelectBackend(const std::string& id) override {
    // A refused selection is recorded like an accepted one, so Calls() shows what was asked, not
    // what worked.
    if (selectBackendError) return Record("SelectBackend " + id, Result<BackendSelected>(*selectBackendError));
    return Record("SelectBackend " + id, Result<BackendSelected>(BackendSelected{id}));
  }
  Result<EngineState> SelectDevices(const DeviceSelection& s) override {
    // Flattens the selection into one comparable string, with "-" for an id that is not set.
    // captureGiven is written out because a selection that leaves capture alone and one that gives
    // it without an id would otherwise read the same. Choosing Headphones gives "SelectDevices
    // playback=hp captureGiven=0 capture=-".
    std::string call = "SelectDevices";
    call += " playback=" + s.playbackDeviceId.value_or("-");
    call += std::string(" captureGiven=") + (s.captureGiven ? "1" : "0");
    call += " capture=" + s.captureDeviceId.value_or("-");
    if (selectDevicesError) return Record(call, Result<EngineState>(*selectDevicesError));
    return Record(call, Result<EngineState>(state));
  }

  // Returns a copy taken under the lock, so the caller can compare it while another thread still
  // records.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  // A template, so that one function logs the call and passes on the reply whatever its Result
  // type.
  template <class Reply>
  Reply Record(const std::string& call, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    return reply;
  }
  // Guards calls_ only; the scripted state, lists and errors are read without it and must be set
  // before another thread runs the loop.
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Finds the command id by the label the user would see. An empty submenu name searches the top
// level, as for "Exit"; otherwise only the direct children of the submenu with that label are
// searched. When nothing matches, the test is marked as failed and 0 is returned, which acts like
// dismissing the menu, so the loop can still end.
std::uint32_t FindCommand(const PopupMenu& menu, const std::string& submenu, const std::string& label) {
  for (const auto& entry : menu) {
    if (entry.kind == MenuEntry::Kind::Submenu && entry.label == submenu) {
      for (const auto& child : entry.children) {
        if (child.label == label) return child.id;
      }
    }
    if (submenu.empty() && entry.label == label) return entry.id;
  }
  ADD_FAILURE() << "no entry " << submenu << "/" << label;
  return 0;
}

// A desktop with a notification area, manual ticks and a scripted menu choice.
struct Desktop {
  std::string submenu;
  std::string choice;  // empty: dismiss the menu
  // Atomic because the test sets it while the tick hook may read it from the thread that runs the
  // loop.
  std::atomic<std::uint32_t> tick{100000};
  std::vector<std::string> opened;
  int menusShown = 0;

  // The hooks capture this, so the Desktop must stay in place and outlive the host built from the
  // result. Later changes to choice, submenu or tick still take effect, as the hooks read them
  // when called.
  HeadlessDesktop Make(bool notificationArea = true) {
    HeadlessDesktop d;
    d.notificationArea = notificationArea;
    // Answers at once instead of waiting for a user; 0 means that nothing was chosen.
    d.presentMenu = [this](const PopupMenu& menu) -> std::uint32_t {
      ++menusShown;
      return choice.empty() ? 0 : FindCommand(menu, submenu, choice);
    };
    d.tickCount = [this] { return tick.load(); };
    d.openUrl = [this](const std::string& url) { opened.push_back(url); };
    return d;
  }
};

// ASSERT_TRUE leaves only this helper when posting fails; the calling test carries on, already
// marked as failed.
void PostIconMessage(HeadlessTrayHost& host, std::intptr_t mouseMessage) {
  ASSERT_TRUE(host.PostToWindow(kTrayIconMessage, 1, mouseMessage));
}

TEST(TrayApp, AddsTheDarkThemeIconWithTheTipAndRemovesItOnQuit) {
  Desktop desktop;
  HeadlessTrayHost host(desktop.Make());
  ScriptedEngine engine;
  // Capture starts before the app is built and ends after it is destroyed, so a line printed by
  // the constructor, the loop or the destructor breaks the test.
  testing::internal::CaptureStdout();
  {
    TrayApp app(engine, host);
    EXPECT_TRUE(host.WindowExists());
    EXPECT_EQ(host.ShownIconResource(), 102);
    EXPECT_EQ(host.ShownTip(), "Tarvio Bridge");
    // Requested before Run on purpose: the request has to wait for the loop and not get lost.
    app.RequestQuit();
    app.Run();  // returns once the quit request destroyed the window
    EXPECT_FALSE(host.WindowExists());
    EXPECT_EQ(host.ShownIconResource(), 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Checked after the app is gone: the loaded icon must be freed as well as taken off the
  // notification area.
  EXPECT_EQ(host.LiveIconCount(), 0u);
  // Starting and quitting ask the engine nothing; it is read when a menu is opened.
  EXPECT_TRUE(engine.Calls().empty());
}

// Lets the UI loop handle everything queued so far, keeping the window.
void Pump(HeadlessTrayHost& host, TrayApp& app) {
  // The quit is posted behind the messages already waiting, so Run handles those first and then
  // returns. RequestQuit would not do here, as it destroys the window that later steps need.
  host.PostThreadQuit();
  app.Run();
}

TEST(TrayApp, WithoutANotificationAreaWarnsAndAddsTheIconWhenTheTaskbarAppears) {
  Desktop desktop;
  HeadlessTrayHost host(desktop.Make(/*notificationArea=*/false));
  ScriptedEngine engine;
  // Only the constructor's output is captured, since the first attempt to add the icon is made
  // there.
  testing::internal::CaptureStdout();
  TrayApp app(engine, host);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("WARN  TrayApp: Shell_NotifyIcon(NIM_ADD) failed; retrying when the taskbar is created\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(host.ShownIconResource(), 0);

  // The restart only announces the new taskbar to the app; the icon appears once Pump has let the
  // app handle that message.
  host.RestartTaskbar();  // the taskbar appears
  Pump(host, app);
  EXPECT_EQ(host.ShownIconResource(), 102);

  host.RestartTaskbar();  // explorer restarts: its new notification area is empty
  EXPECT_EQ(host.ShownIconResource(), 0);
  Pump(host, app);
  EXPECT_EQ(host.ShownIconResource(), 102);

  app.RequestQuit();
  app.Run();
  EXPECT_EQ(host.ShownIconResource(), 0);
  host.RestartTaskbar();  // after Exit the icon is never added again (the window is gone)
  EXPECT_FALSE(host.WindowExists());
}

TEST(TrayApp, ThemeSwitchReloadsTheIconOnlyForTheColourSetting) {
  Desktop desktop;
  HeadlessDesktop d = desktop.Make();
  d.lightThemeValue = 0;
  HeadlessTrayHost host(std::move(d));
  ScriptedEngine engine;
  TrayApp app(engine, host);
  EXPECT_EQ(host.ShownIconResource(), 102);

  struct Step {
    const char* what;
    std::function<void()> act;
    int expected;
  };
  // The steps share one app and run in order, so each starts from the icon the previous one left;
  // 102 is the dark icon and 103 the light one. In the "Policy" step the value is already 0, yet
  // 103 stays, because the icon is reloaded only when the colour setting is announced.
  const std::vector<Step> steps = {
      {"light theme", [&] { host.SwitchTheme(1); }, 103},
      {"value missing counts as dark", [&] { host.SwitchTheme(std::nullopt); }, 102},
      {"any non-zero value is light", [&] { host.SwitchTheme(7); }, 103},
      {"another setting does not reload",
       [&] {
         host.SetLightThemeValue(0);  // changed, but announced under another name
         host.PostSettingChange("Policy");
       },
       103},
      {"dark again", [&] { host.SwitchTheme(0); }, 102},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    Pump(host, app);
    EXPECT_EQ(host.ShownIconResource(), step.expected);
    EXPECT_EQ(host.LiveIconCount(), 1u);  // the previous icon was destroyed
  }
}

TEST(TrayApp, DoubleClickOpensTheWebsiteOnce) {
  struct Case {
    const char* name;
    // Ticks are 32-bit and wrap to zero, so elapsed time must be an unsigned difference. From
    // 0xFFFFFF00 to 0x00000100 is 0x200, or 512 ms, and opens again; to 0x00000010 it is 0x110, or
    // 272 ms, and does not.
    std::vector<std::uint32_t> clickTicks;
    std::size_t opens;
  };
  // The limit is 500 ms and exclusive: 499 after an opening is swallowed, 500 opens again. Time
  // counts from the last click that opened the website, not from the last click: in the third case
  // 100600 is only 400 after 100200 but 600 after 100000, so it opens a second time.
  const std::vector<Case> cases = {
      {"two clicks within the double-click time", {100000, 100499}, 1},
      {"two clicks exactly the double-click time apart", {100000, 100500}, 2},
      {"three quick clicks then a late one", {100000, 100100, 100200, 100600}, 2},
      {"tick counter wrapping between clicks", {0xFFFFFF00u, 0x00000100u}, 2},
      {"tick counter wrapping within the double-click time", {0xFFFFFF00u, 0x00000010u}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop;
    HeadlessTrayHost host(desktop.Make());
    ScriptedEngine engine;
    TrayApp app(engine, host);
    for (std::uint32_t tick : c.clickTicks) {
      desktop.tick = tick;
      // One click at a time: the tick must be the one current while the click is handled.
      PostIconMessage(host, platform::tray::kIconLeftButtonUp);
      host.PostToWindow(kTrayIconMessage, 1, 0x0200);  // mouse move: nothing
      // Pumped inside the loop, because clicks queued together would all be handled at the last
      // tick set.
      Pump(host, app);
    }
    EXPECT_EQ(desktop.opened.size(), c.opens);
    for (const auto& url : desktop.opened) EXPECT_EQ(url, kWebsiteUrl);
    EXPECT_EQ(desktop.menusShown, 0);
  }
}

TEST(TrayApp, MenuChoicesGoToTheEngine) {
  struct Case {
    const char* name;
    std::intptr_t mouseMessage;
    std::string submenu;
    std::string choice;
    std::string expectedCall;  // after the three reads
  };
  // Menu labels differ from backend ids, so the first case also pins the mapping from "SHARED
  // (ALT.)" to wasapi_shared_lowlatency. The last case has an empty choice, which dismisses the
  // menu and must cause no call beyond the reads.
  const std::vector<Case> cases = {
      {"MODE entry", platform::tray::kIconRightButtonUp, "MODE", "SHARED (ALT.)",
       "SelectBackend wasapi_shared_lowlatency"},
      {"OUTPUT entry (context-menu key)", platform::tray::kIconContextMenu, "OUTPUT", "Headphones",
       "SelectDevices playback=hp captureGiven=0 capture=-"},
      {"INPUT entry", platform::tray::kIconRightButtonUp, "INPUT", "Microphone",
       "SelectDevices playback=- captureGiven=1 capture=mic"},
      {"dismissed", platform::tray::kIconRightButtonUp, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop;
    desktop.submenu = c.submenu;
    desktop.choice = c.choice;
    HeadlessTrayHost host(desktop.Make());
    ScriptedEngine engine;
    TrayApp app(engine, host);
    PostIconMessage(host, c.mouseMessage);
    // Queued after the click, so the menu is shown and its choice carried out before the window
    // goes away.
    app.RequestQuit();
    app.Run();
    // Opening the menu reads state, backends and devices, in this order, even when it is then
    // dismissed.
    std::vector<std::string> expected = {"GetState", "ListAudioBackends", "ListAudioDevices"};
    if (!c.expectedCall.empty()) expected.push_back(c.expectedCall);
    EXPECT_EQ(engine.Calls(), expected);
    EXPECT_EQ(desktop.menusShown, 1);
    EXPECT_TRUE(desktop.opened.empty());
    EXPECT_TRUE(host.Balloons().empty());  // a choice that worked says nothing
  }
}

// A choice the engine refuses is told where the user made it: a notification from the
// icon naming the choice as the menu did, with the engine's reason; the log says it too.
TEST(TrayApp, RefusedMenuChoiceIsToldInANotification) {
  struct Case {
    const char* name;
    std::string submenu;
    std::string choice;
    bool notificationArea;
    std::string title;  // empty: no balloon can be shown
  };
  const EngineError refusal{ErrorCode::InternalError,
                            "Failed to construct backend: audiograph (AudioGraph is not available on this system)."};
  const std::vector<Case> cases = {
      {"MODE entry", "MODE", "SHARED", true, "Tarvio Bridge could not switch to the mode SHARED"},
      {"OUTPUT entry", "OUTPUT", "Headphones", true, "Tarvio Bridge could not switch to that output"},
      {"INPUT entry", "INPUT", "Microphone", true, "Tarvio Bridge could not switch to that input"},
      {"no notification area", "MODE", "SHARED", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop;
    desktop.submenu = c.submenu;
    desktop.choice = c.choice;
    // Without a notification area no icon is shown, but the window still exists and takes the
    // posted click, so the menu and the refusal are reached all the same.
    HeadlessTrayHost host(desktop.Make(c.notificationArea));
    ScriptedEngine engine;
    // Both are set for every case; the chosen submenu decides which of the two comes into play.
    engine.selectBackendError = refusal;
    engine.selectDevicesError = refusal;
    ScopedLogCapture log;
    {
      TrayApp app(engine, host);
      PostIconMessage(host, platform::tray::kIconRightButtonUp);
      app.RequestQuit();
      app.Run();
    }
    const auto balloons = host.Balloons();
    if (c.title.empty()) {
      EXPECT_TRUE(balloons.empty());
      EXPECT_FALSE(log.Sink().Matching("WARN  TrayApp: the notification could not be shown").empty());
      continue;
    }
    // Has to be an ASSERT: with no balloon, the indexing below would read past the end of an empty
    // list.
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].title, c.title);
    EXPECT_EQ(balloons[0].text, refusal.message);
    // Exactly one warning, made of the balloon's title and the engine's message, so the refusal is
    // neither missing from the log nor repeated.
    EXPECT_EQ(log.Sink().Matching("WARN  TrayApp: " + c.title + ": " + refusal.message).size(), 1u);
  }
}

TEST(TrayApp, ExitFromTheMenuRemovesTheIconAndEndsTheLoop) {
  Desktop desktop;
  // submenu stays empty, so "Exit" is looked up at the top level of the menu.
  desktop.choice = "Exit";
  HeadlessTrayHost host(desktop.Make());
  ScriptedEngine engine;
  TrayApp app(engine, host);
  PostIconMessage(host, platform::tray::kIconRightButtonUp);
  std::thread ui([&] { app.Run(); });  // no quit request: only Exit can end it
  // If Exit failed to end the loop, this join would hang instead of reporting a failed check.
  ui.join();
  EXPECT_FALSE(host.WindowExists());
  EXPECT_EQ(host.ShownIconResource(), 0);
  // Just the three reads made for the menu; Exit itself asks nothing of the engine.
  EXPECT_EQ(engine.Calls().size(), 3u);
}

TEST(TrayApp, SessionEndQuitsOnlyWhenTheSessionReallyEnds) {
  Desktop desktop;
  HeadlessTrayHost host(desktop.Make());
  ScriptedEngine engine;
  TrayApp app(engine, host);
  // Messages go straight to HandleMessage here, so each effect can be checked without running the
  // loop. The query is answered with 1, which agrees to the end of the session but must not quit
  // yet. An end message with 0 means the session goes on after all, so the window stays; with 1 it
  // really ends, and the window and icon go at once.
  EXPECT_EQ(app.HandleMessage({platform::tray::kMsgQueryEndSession, 0, 0, {}}), 1);
  EXPECT_EQ(app.HandleMessage({platform::tray::kMsgEndSession, 0, 0, {}}), 0);
  EXPECT_TRUE(host.WindowExists());
  EXPECT_EQ(app.HandleMessage({platform::tray::kMsgEndSession, 1, 0, {}}), 0);
  EXPECT_FALSE(host.WindowExists());
  EXPECT_EQ(host.ShownIconResource(), 0);
  app.Run();  // the destroyed window left the quit message behind
}

TEST(TrayApp, CloseRequestFromOutsideRemovesTheIconAndEndsTheLoop) {
  Desktop desktop;
  HeadlessTrayHost host(desktop.Make());
  ScriptedEngine engine;
  TrayApp app(engine, host);
  // Makes sure an icon was there first, so that the 0 below proves a removal.
  EXPECT_NE(host.ShownIconResource(), 0);
  EXPECT_EQ(app.HandleMessage({platform::tray::kMsgClose, 0, 0, {}}), 0);
  EXPECT_FALSE(host.WindowExists());
  EXPECT_EQ(host.ShownIconResource(), 0);  // not left behind as a dead icon
  // Returns only because closing the window left a quit message; without one the test would hang
  // here.
  app.Run();
}

TEST(TrayApp, QuitRequestFromAnotherThreadEndsTheLoop) {
  Desktop desktop;
  HeadlessTrayHost host(desktop.Make());
  ScriptedEngine engine;
  TrayApp app(engine, host);
  // The pause lets Run most likely be waiting already when the request arrives, the case the tests
  // that ask beforehand do not cover. The result does not depend on it, as an early request is
  // kept for the loop.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    app.RequestQuit();
    app.RequestQuit();  // a second request while quitting is harmless
  });
  app.Run();
  // Joined before the app goes out of scope, because the thread uses it by reference.
  stopper.join();
  EXPECT_FALSE(host.WindowExists());
  EXPECT_EQ(host.ShownIconResource(), 0);
}

TEST(TrayApp, WithoutAWindowTheLoopStillEndsOnAQuitRequest) {
  Desktop desktop;
  HeadlessDesktop d = desktop.Make();
  // Window creation fails in the constructor, which logs the error and leaves an app that can
  // still be run.
  d.canCreateWindow = false;
  HeadlessTrayHost host(std::move(d));
  ScriptedEngine engine;
  testing::internal::CaptureStdout();
  TrayApp app(engine, host);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("ERROR TrayApp: CreateWindowExW failed\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Shell_NotifyIcon"), std::string::npos);  // no icon is attempted
  EXPECT_EQ(host.ShownIconResource(), 0);
  EXPECT_EQ(host.LiveIconCount(), 0u);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    app.RequestQuit();
  });
  // There is no window whose destruction could end the loop, so the quit request has to reach it
  // without one.
  app.Run();
  stopper.join();
}

}  // namespace
