/*
 * Feeds hand-made engine states, backend lists and device lists to BuildTrayMenu and compares the
 * resulting model with literal expectations; no engine or tray host takes part. Submenu picks one
 * submenu out of the model and Describe flattens its entries to strings, so label, id and check
 * are compared together. Ids go by position: modes count from 2000, outputs from 3000, inputs from
 * 4000, and Exit is 1001. The id lists in the model run parallel to the rows, which is how
 * ResolveTrayCommand turns a chosen number back into a backend or device.
 */
#include "app/tray/TrayMenu.h"
#include "base/Version.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using platform::tray::MenuEntry;

namespace {

using Devices = std::vector<AudioDeviceInfo>;

// The order differs from that of the MODE submenu on purpose for the tests: "audiograph" is last
// here but second there. "wasapi_shared" is listed although MODE has no row for it. The trailing
// "audiograph" does not affect the check, as the case with an empty current backend shows.
const BackendList kAllBackends{{{"wasapi_exclusive", "WASAPI (Exclusive)"},
                                {"wasapi_shared", "WASAPI (Shared)"},
                                {"wasapi_shared_lowlatency", "WASAPI (Shared, Low Latency)"},
                                {"audiograph", "Windows AudioGraph (Low Latency)"}},
                               "audiograph"};

AudioDeviceInfo Device(const std::string& id, const std::string& name, bool isDefault, const std::string& direction) {
  return {id, name, isDefault, direction};
}

// One default per direction, listed first in its direction, so without a selection the rows 3000
// and 4000 are checked. Tests that select a device pick the second one, which the fallback to the
// default would not check.
const Devices kDevices{Device("spk", "Speakers (Virtual)", true, "render"),
                       Device("hp", "Headphones (Virtual)", false, "render"),
                       Device("mic", "Microphone (Virtual)", true, "capture"),
                       Device("loop", "Speakers Loopback (Virtual)", false, "capture")};

// Sets the device id alone; the two other optional fields stay empty.
std::optional<DeviceChoice> Choice(const std::string& id) { return DeviceChoice{id, std::nullopt, std::nullopt}; }

// An empty playback or capture means nothing was selected in that direction, which lets the menu
// fall back to the default device. The numbers are filler that no expectation here depends on.
EngineState State(const std::string& backend, std::optional<DeviceChoice> playback = std::nullopt,
                  std::optional<DeviceChoice> capture = std::nullopt) {
  return EngineState{backend, 48000, 40, {}, std::move(playback), std::move(capture), {}};
}

// Stands for a failed reply; it can be passed in place of any of the three arguments of
// BuildTrayMenu.
const EngineError kTimeout{ErrorCode::EngineTimeout, "Audio engine did not respond in time."};

// "label#id*" per entry, '*' marking the radio check, so a whole submenu compares at once.
std::vector<std::string> Describe(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // A checked entry "SHARED" with id 2001 becomes "SHARED#2001*", the same entry unchecked
    // "SHARED#2001".
    out.push_back(e.label + "#" + std::to_string(e.id) + (e.radioChecked ? "*" : ""));
  }
  return out;
}

// The reference points into the model, so it is valid only as long as the model lives. When the
// label is missing, the test is marked as failed but goes on with an empty static entry, so
// callers can still read its children.
const MenuEntry& Submenu(const TrayMenuModel& model, const std::string& label) {
  for (const auto& e : model.menu) {
    if (e.kind == MenuEntry::Kind::Submenu && e.label == label) return e;
  }
  static const MenuEntry none;
  ADD_FAILURE() << "no submenu " << label;
  return none;
}

TEST(TrayMenu, MainMenuHasTitleSubmenusSeparatorsAndExitInOrder) {
  const TrayMenuModel model = BuildTrayMenu(State("audiograph"), kAllBackends, kDevices);
  // Fatal on a mismatch, because the lines below index up to 6: title, separator, three submenus,
  // separator, Exit.
  ASSERT_EQ(model.menu.size(), 7u);
  const auto& title = model.menu[0];
  EXPECT_EQ(title.kind, MenuEntry::Kind::Command);
  EXPECT_EQ(title.label, std::string("Tarvio Bridge v") + kTarvioVersion);
  EXPECT_FALSE(title.enabled);
  EXPECT_TRUE(title.grayed);
  EXPECT_EQ(model.menu[1].kind, MenuEntry::Kind::Separator);
  EXPECT_EQ(model.menu[2].label, "MODE");
  EXPECT_EQ(model.menu[3].label, "OUTPUT");
  EXPECT_EQ(model.menu[4].label, "INPUT");
  for (int i : {2, 3, 4}) EXPECT_EQ(model.menu[i].kind, MenuEntry::Kind::Submenu);
  EXPECT_EQ(model.menu[5].kind, MenuEntry::Kind::Separator);
  EXPECT_EQ(model.menu[6].kind, MenuEntry::Kind::Command);
  EXPECT_EQ(model.menu[6].label, "Exit");
  // Written as a number here to pin the value; the test of failed replies uses kExitCommand
  // instead.
  EXPECT_EQ(model.menu[6].id, 1001u);
  EXPECT_TRUE(model.menu[6].enabled);
}

// The expected rows and ids have the same length and order, because command 2000 + i stands for
// ids[i].
struct ModeCase {
  const char* name;
  EngineState state;
  BackendList backends;
  std::vector<std::string> expected;
  std::vector<std::string> ids;
};

// Rows keep a fixed order whatever the engine's order is. A backend that is not registered loses
// its row and later ids close up: without the exclusive backend, SHARED moves from 2001 to 2000.
TEST(TrayMenu, ModeSubmenuFollowsTheFixedTableAndTheEngineLists) {
  BackendList withoutExclusive = kAllBackends;
  // Removes "wasapi_exclusive", which holds only while kAllBackends lists it first.
  withoutExclusive.backends.erase(withoutExclusive.backends.begin());
  BackendList withPulse = kAllBackends;
  withPulse.backends.push_back({"pulse", "PulseAudio"});
  BackendList reversed = kAllBackends;
  std::reverse(reversed.backends.begin(), reversed.backends.end());

  // The current backend is matched by id. If it has no row, as with "wasapi_shared", no row is
  // checked, not even a similar one.
  const std::vector<ModeCase> cases = {
      {"audiograph current checks SHARED",
       State("audiograph"),
       kAllBackends,
       {"EXCLUSIVE#2000", "SHARED#2001*", "SHARED (ALT.)#2002"},
       {"wasapi_exclusive", "audiograph", "wasapi_shared_lowlatency"}},
      {"wasapi_shared has no entry, nothing checked",
       State("wasapi_shared"),
       kAllBackends,
       {"EXCLUSIVE#2000", "SHARED#2001", "SHARED (ALT.)#2002"},
       {"wasapi_exclusive", "audiograph", "wasapi_shared_lowlatency"}},
      {"exclusive current",
       State("wasapi_exclusive"),
       kAllBackends,
       {"EXCLUSIVE#2000*", "SHARED#2001", "SHARED (ALT.)#2002"},
       {"wasapi_exclusive", "audiograph", "wasapi_shared_lowlatency"}},
      {"missing backend shifts later ids",
       State("wasapi_shared_lowlatency"),
       withoutExclusive,
       {"SHARED#2000", "SHARED (ALT.)#2001*"},
       {"audiograph", "wasapi_shared_lowlatency"}},
      {"engine order does not matter",
       State("audiograph"),
       reversed,
       {"EXCLUSIVE#2000", "SHARED#2001*", "SHARED (ALT.)#2002"},
       {"wasapi_exclusive", "audiograph", "wasapi_shared_lowlatency"}},
      {"the sound server's row comes last when registered",
       State("pulse"),
       withPulse,
       {"EXCLUSIVE#2000", "SHARED#2001", "SHARED (ALT.)#2002", "PULSEAUDIO#2003*"},
       {"wasapi_exclusive", "audiograph", "wasapi_shared_lowlatency", "pulse"}},
      {"no backend current",
       State(""),
       kAllBackends,
       {"EXCLUSIVE#2000", "SHARED#2001", "SHARED (ALT.)#2002"},
       {"wasapi_exclusive", "audiograph", "wasapi_shared_lowlatency"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrayMenuModel model = BuildTrayMenu(c.state, c.backends, kDevices);
    EXPECT_EQ(Describe(Submenu(model, "MODE").children), c.expected);
    EXPECT_EQ(model.modeIds, c.ids);
  }
}

struct DeviceCase {
  const char* name;
  EngineState state;
  Devices devices;
  std::vector<std::string> output;
  std::vector<std::string> input;
};

// The directions are decided separately. A selected device is checked if it is listed; if it is
// not, nothing is checked and the default does not step in. The default counts only when there is
// no selection, so with playback "gone" OUTPUT has no check while INPUT still checks the
// microphone.
TEST(TrayMenu, DeviceSubmenusCheckTheCurrentOrElseTheDefaultDevice) {
  const Devices noDefault{Device("a", "A", false, "render"), Device("b", "B", false, "render"),
                          Device("m", "M", false, "capture")};
  // The first default is the second device, so checking the first device and checking the first
  // default give different results. With no capture device, INPUT must still exist and be empty.
  const Devices twoDefaults{Device("a", "A", false, "render"), Device("b", "B", true, "render"),
                            Device("c", "C", true, "render")};

  // The selection of "hp" also sets its second field to 2, which must not disturb the match by id.
  const std::vector<DeviceCase> cases = {
      {"no selection: defaults checked",
       State("audiograph"),
       kDevices,
       {"Speakers (Virtual)#3000*", "Headphones (Virtual)#3001"},
       {"Microphone (Virtual)#4000*", "Speakers Loopback (Virtual)#4001"}},
      {"explicit devices checked",
       State("audiograph", DeviceChoice{"hp", 2, std::nullopt}, Choice("loop")),
       kDevices,
       {"Speakers (Virtual)#3000", "Headphones (Virtual)#3001*"},
       {"Microphone (Virtual)#4000", "Speakers Loopback (Virtual)#4001*"}},
      {"state device not listed: nothing checked",
       State("audiograph", Choice("gone")),
       kDevices,
       {"Speakers (Virtual)#3000", "Headphones (Virtual)#3001"},
       {"Microphone (Virtual)#4000*", "Speakers Loopback (Virtual)#4001"}},
      {"no default: nothing checked", State("audiograph"), noDefault, {"A#3000", "B#3001"}, {"M#4000"}},
      {"first default wins", State("audiograph"), twoDefaults, {"A#3000", "B#3001*", "C#3002"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrayMenuModel model = BuildTrayMenu(c.state, kAllBackends, c.devices);
    EXPECT_EQ(Describe(Submenu(model, "OUTPUT").children), c.output);
    EXPECT_EQ(Describe(Submenu(model, "INPUT").children), c.input);
  }
}

// Ids count within a direction, not over the whole list: "s2" is at index 3 but is the second
// output, so it gets 3001. A device whose direction is neither "render" nor "capture" appears in
// no submenu, even if it is a default.
TEST(TrayMenu, DevicesOfBothDirectionsInterleavedKeepConsecutiveIds) {
  const Devices mixed{Device("m1", "Mic 1", false, "capture"), Device("s1", "Out 1", false, "render"),
                      Device("m2", "Mic 2", true, "capture"), Device("s2", "Out 2", true, "render"),
                      Device("z", "Other", true, "elsewhere")};
  const TrayMenuModel model = BuildTrayMenu(State("audiograph"), kAllBackends, mixed);
  EXPECT_EQ(Describe(Submenu(model, "OUTPUT").children), (std::vector<std::string>{"Out 1#3000", "Out 2#3001*"}));
  EXPECT_EQ(Describe(Submenu(model, "INPUT").children), (std::vector<std::string>{"Mic 1#4000", "Mic 2#4001*"}));
  EXPECT_EQ(model.outputIds, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(model.inputIds, (std::vector<std::string>{"m1", "m2"}));
}

// A failed reply empties its submenu but does not remove it, so the menu keeps its seven entries
// and the user can still quit.
TEST(TrayMenu, FailedRepliesLeaveEmptySubmenusButTitleAndExit) {
  const TrayMenuModel model = BuildTrayMenu(kTimeout, kTimeout, kTimeout);
  ASSERT_EQ(model.menu.size(), 7u);
  EXPECT_EQ(model.menu.front().label, std::string("Tarvio Bridge v") + kTarvioVersion);
  EXPECT_EQ(model.menu.back().id, kExitCommand);
  EXPECT_TRUE(Submenu(model, "MODE").children.empty());
  EXPECT_TRUE(Submenu(model, "OUTPUT").children.empty());
  EXPECT_TRUE(Submenu(model, "INPUT").children.empty());
}

// Without a state the lists still show, nothing checked in MODE and the defaults checked
// in OUTPUT and INPUT.
TEST(TrayMenu, AFailedStateReplyStillListsBackendsAndDevices) {
  const TrayMenuModel model = BuildTrayMenu(kTimeout, kAllBackends, kDevices);
  EXPECT_EQ(Describe(Submenu(model, "MODE").children),
            (std::vector<std::string>{"EXCLUSIVE#2000", "SHARED#2001", "SHARED (ALT.)#2002"}));
  EXPECT_EQ(Describe(Submenu(model, "OUTPUT").children),
            (std::vector<std::string>{"Speakers (Virtual)#3000*", "Headphones (Virtual)#3001"}));
}

TEST(TrayMenu, CommandsMapToTheRememberedEntries) {
  // With the first mode gone, 2000 must resolve to "audiograph". This shows that commands are
  // looked up in the model that was built, not in the fixed mode table.
  BackendList withoutExclusive = kAllBackends;
  withoutExclusive.backends.erase(withoutExclusive.backends.begin());
  const TrayMenuModel model = BuildTrayMenu(State("audiograph"), withoutExclusive, kDevices);
  using K = TrayCommand::Kind;
  struct Case {
    std::uint32_t command;
    K kind;
    std::string id;
  };
  // 2002 and 3002 are one past the last row of their lists, and 1000 and 1999 lie just below the
  // first valid numbers. Commands are unsigned, so subtracting a base from a smaller number would
  // wrap to a large index instead of going negative.
  const std::vector<Case> cases = {
      {1001, K::Quit, ""},
      {2000, K::SelectBackend, "audiograph"},
      {2001, K::SelectBackend, "wasapi_shared_lowlatency"},
      {2002, K::None, ""},  // only two MODE entries exist
      {3001, K::SelectPlayback, "hp"},
      {3002, K::None, ""},
      {4000, K::SelectCapture, "mic"},
      {4001, K::SelectCapture, "loop"},
      {0, K::None, ""},  // menu dismissed
      {1000, K::None, ""},
      {1999, K::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const TrayCommand command = ResolveTrayCommand(model, c.command);
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.id, c.id);
  }
}

}  // namespace
