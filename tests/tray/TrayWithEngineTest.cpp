/*
 * Runs the real engine, its tray adapter and the tray application together over a simulated audio
 * world and a headless desktop. Each posted right click makes the application present a menu; the
 * desktop callback records it and answers with the id of a scripted choice. That choice goes
 * through to the engine, and the next menu shows it as checked. The recorded menus are compared
 * after the application's loop has ended.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tray/AudioEngineTrayEngine.h"
#include "app/tray/TrayApp.h"
#include "backends/BackendFactory.h"
#include "backends/audiograph/AudioGraphBackend.h"
#include "engine/AudioEngine.h"
#include "platform/linux/HeadlessTrayHost.h"
#include "platform/sim/DefaultWorld.h"
#include "platform/sim/SimWorld.h"
#include "platform/sim/audiograph/SimAudioGraphSystem.h"

namespace {

using platform::sim::kHeadphonesId;
using platform::sim::SimWorld;
using platform::tray::MenuEntry;
using platform::tray::PopupMenu;

// "label*" per entry of a submenu, '*' marking the check.
std::vector<std::string> Entries(const PopupMenu& menu, const std::string& submenu) {
  std::vector<std::string> out;
  for (const auto& entry : menu) {
    if (entry.kind != MenuEntry::Kind::Submenu || entry.label != submenu) continue;
    for (const auto& child : entry.children) out.push_back(child.label + (child.radioChecked ? "*" : ""));
  }
  return out;
}

// Finds the id by the visible label, as a user would. It returns 0 if nothing matches, the same
// number as a dismissed menu, so a wrong label shows up later as a check that did not move.
std::uint32_t IdOf(const PopupMenu& menu, const std::string& submenu, const std::string& label) {
  for (const auto& entry : menu) {
    if (entry.kind != MenuEntry::Kind::Submenu || entry.label != submenu) continue;
    for (const auto& child : entry.children) {
      if (child.label == label) return child.id;
    }
  }
  return 0;
}

// The real engine on "audiograph" over a private world, seen through the tray.
TEST(TrayWithEngine, MenuFollowsTheEnginesBackendAndDevices) {
  // Keeps the output of the engine out of the test log; the captured text is not examined. The
  // inner block ends before the capture does, so output from the destructors is caught too.
  testing::internal::CaptureStdout();
  {
    auto world = platform::sim::CreateDefaultWorld(SimWorld::ClockMode::Manual);
    auto graphs = std::make_shared<platform::sim::SimAudioGraphSystem>(world);
    // Builds "audiograph" alone, while the registry still describes the other backends, so MODE
    // lists all four. The lambda refers to the world and the graph system by reference; both are
    // declared before the engine and therefore outlive it.
    BackendFactory factory = [&](const std::string& id) -> std::unique_ptr<IAudioBackend> {
      if (id != "audiograph") return nullptr;
      return std::make_unique<AudioGraphBackend>(graphs, world->CoreAudio());
    };
    AudioEngine engine(nullptr, factory, BuildBackendRegistry());
    engine.Start();
    AudioEngineTrayEngine trayEngine(engine);

    std::vector<PopupMenu> shown;
    // One choice per menu, in order; the empty pair dismisses the last one. There must be as many
    // choices as clicks posted below, since the callback indexes this list without a check.
    std::vector<std::pair<std::string, std::string>> choices = {
        {"OUTPUT", "Headphones (Virtual)"},
        {"INPUT", "Speakers Loopback (Virtual)"},
        {"", ""},
    };
    platform::tray::HeadlessDesktop desktop;
    desktop.presentMenu = [&](const PopupMenu& menu) -> std::uint32_t {
      shown.push_back(menu);
      // The menu was recorded just before, so the first menu gives size 1 and takes choice 0.
      const auto [submenu, label] = choices[shown.size() - 1];
      return submenu.empty() ? 0 : IdOf(menu, submenu, label);
    };
    platform::tray::HeadlessTrayHost host(desktop);
    TrayApp app(trayEngine, host);
    // The clicks and the quit request are all placed before Run starts. The test relies on the
    // three clicks being handled before the quit ends the loop.
    for (int i = 0; i < 3; ++i) host.PostToWindow(kTrayIconMessage, 1, platform::tray::kIconRightButtonUp);
    app.RequestQuit();
    app.Run();

    ASSERT_EQ(shown.size(), 3u);
    // First menu: the engine runs "audiograph" (SHARED) and nothing was chosen, so the
    // system defaults are checked. On Linux the sound server's backend is the fourth mode.
    EXPECT_EQ(Entries(shown[0], "MODE"),
              (std::vector<std::string>{"EXCLUSIVE", "SHARED*", "SHARED (ALT.)", "PULSEAUDIO"}));
    EXPECT_EQ(Entries(shown[0], "OUTPUT"), (std::vector<std::string>{"Speakers (Virtual)*", "Headphones (Virtual)"}));
    EXPECT_EQ(Entries(shown[0], "INPUT"),
              (std::vector<std::string>{"Microphone (Virtual)*", "Speakers Loopback (Virtual)"}));
    // After choosing Headphones, then the loopback: each next menu checks the choice.
    EXPECT_EQ(Entries(shown[1], "OUTPUT"), (std::vector<std::string>{"Speakers (Virtual)", "Headphones (Virtual)*"}));
    EXPECT_EQ(Entries(shown[1], "INPUT"),
              (std::vector<std::string>{"Microphone (Virtual)*", "Speakers Loopback (Virtual)"}));
    EXPECT_EQ(Entries(shown[2], "OUTPUT"), (std::vector<std::string>{"Speakers (Virtual)", "Headphones (Virtual)*"}));
    EXPECT_EQ(Entries(shown[2], "INPUT"),
              (std::vector<std::string>{"Microphone (Virtual)", "Speakers Loopback (Virtual)*"}));
    // Asks the engine directly, so that a check mark kept by the tray alone would not be enough.
    const Result<EngineState> state = engine.GetState();
    ASSERT_TRUE(state.ok());
    ASSERT_TRUE(state.value().playback.has_value());
    EXPECT_EQ(state.value().playback->deviceId, kHeadphonesId);
    engine.Stop();
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
