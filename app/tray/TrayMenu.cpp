/*
 * Turns the engine's replies into the tray menu, and a chosen command id back into an engine
 * choice. BuildTrayMenu fills the three submenus and keeps, beside their entries, lists of backend
 * and device ids in the same order; ResolveTrayCommand uses a command's distance from its base as
 * the index into those lists. A command therefore has to be resolved against the model that was
 * shown, since a rebuilt one may number its entries differently. Nothing here keeps state between
 * calls.
 */
#include "app/tray/TrayMenu.h"

#include <array>
#include <utility>

#include "base/Version.h"

using platform::tray::MenuEntry;

namespace {

struct ModeRow {
  const char* backendId;
  const char* label;
};

// "wasapi_shared" is deliberately absent: the menu offers three modes, and on Linux the
// real sound server as a fourth (rows whose backend is not registered are left out).
constexpr std::array<ModeRow, 4> kModeTable{{
    {"wasapi_exclusive", "EXCLUSIVE"},
    {"audiograph", "SHARED"},
    {"wasapi_shared_lowlatency", "SHARED (ALT.)"},
    {"pulse", "PULSEAUDIO"},
}};

bool HasBackend(const std::vector<BackendDescriptor>& backends, const std::string& id) {
  for (const BackendDescriptor& entry : backends) {
    if (entry.id == id) return true;
  }
  return false;
}

}  // namespace

TraySubmenu BuildModeSubmenu(const std::string& currentBackend, const std::vector<BackendDescriptor>& backends) {
  TraySubmenu submenu;
  for (const auto& row : kModeTable) {
    // Skipped rows use up no number, because ids count the entries kept so far: with only
    // audiograph and pulse listed, they get 2000 and 2001.
    if (!HasBackend(backends, row.backendId)) continue;
    const auto id = kModeCommandBase + static_cast<std::uint32_t>(submenu.ids.size());
    submenu.entries.push_back(MenuEntry::Command(id, row.label, currentBackend == row.backendId));
    submenu.ids.emplace_back(row.backendId);
  }
  return submenu;
}

std::string CurrentDeviceId(const std::optional<DeviceChoice>& stateDevice, const std::vector<AudioDeviceInfo>& devices,
                            const std::string& direction) {
  // An explicit choice is returned even if the list lacks it, so a device that has gone leaves
  // every entry unchecked instead of moving the check to the default.
  if (stateDevice) return stateDevice->deviceId;
  for (const AudioDeviceInfo& device : devices) {
    if (device.direction == direction && device.isDefault) return device.deviceId;
  }
  return {};
}

TraySubmenu BuildDeviceSubmenu(const std::optional<DeviceChoice>& stateDevice,
                               const std::vector<AudioDeviceInfo>& devices, const std::string& direction,
                               std::uint32_t commandBase) {
  TraySubmenu submenu;
  const std::string checked = CurrentDeviceId(stateDevice, devices, direction);
  for (const AudioDeviceInfo& device : devices) {
    if (device.direction != direction) continue;
    // Counts only entries of this direction, so the second render device is 3001 even when capture
    // devices come before it in the list.
    const auto id = commandBase + static_cast<std::uint32_t>(submenu.ids.size());
    // An empty check target never matches: with nothing resolved, nothing is checked.
    submenu.entries.push_back(MenuEntry::Command(id, device.name, !checked.empty() && device.deviceId == checked));
    submenu.ids.push_back(device.deviceId);
  }
  return submenu;
}

TrayMenuModel BuildTrayMenu(const Result<EngineState>& state, const Result<BackendList>& backends,
                            const Result<std::vector<AudioDeviceInfo>>& devices) {
  const EngineState noState{};
  const EngineState& current = state.ok() ? state.value() : noState;
  const std::vector<BackendDescriptor> noBackends;
  const std::vector<AudioDeviceInfo> noDevices;
  const std::vector<AudioDeviceInfo>& deviceList = devices.ok() ? devices.value() : noDevices;

  // A failed state reply passes an empty name, which matches no row, so no mode is checked
  // whatever backend a default EngineState carries.
  TraySubmenu mode = BuildModeSubmenu(state.ok() ? current.backend : std::string(),
                                      backends.ok() ? backends.value().backends : noBackends);
  TraySubmenu output = BuildDeviceSubmenu(current.playback, deviceList, "render", kOutputCommandBase);
  TraySubmenu input = BuildDeviceSubmenu(current.capture, deviceList, "capture", kInputCommandBase);

  TrayMenuModel model;
  // The title has id 0, which is below every base and is not kExitCommand, so ResolveTrayCommand
  // would give None for it.
  MenuEntry title = MenuEntry::Command(0, std::string(kTrayTipText) + " v" + kTarvioVersion);
  title.enabled = false;
  title.grayed = true;
  model.menu.push_back(std::move(title));
  model.menu.push_back(MenuEntry::Separator());
  model.menu.push_back(MenuEntry::Submenu("MODE", std::move(mode.entries)));
  model.menu.push_back(MenuEntry::Submenu("OUTPUT", std::move(output.entries)));
  model.menu.push_back(MenuEntry::Submenu("INPUT", std::move(input.entries)));
  model.menu.push_back(MenuEntry::Separator());
  model.menu.push_back(MenuEntry::Command(kExitCommand, "Exit"));
  model.modeIds = std::move(mode.ids);
  model.outputIds = std::move(output.ids);
  model.inputIds = std::move(input.ids);
  return model;
}

TrayCommand ResolveTrayCommand(const TrayMenuModel& model, std::uint32_t command) {
  auto pick = [command](const std::vector<std::string>& ids, std::uint32_t base, TrayCommand::Kind kind) {
    // The lower bound is tested first because the subtraction is unsigned and would wrap for a
    // smaller command. With two outputs, 3001 picks index 1 and 3002 gives None.
    if (command >= base && command - base < ids.size()) return TrayCommand{kind, ids[command - base]};
    return TrayCommand{};
  };
  if (command == kExitCommand) return {TrayCommand::Kind::Quit, {}};
  for (auto candidate : {pick(model.modeIds, kModeCommandBase, TrayCommand::Kind::SelectBackend),
                         pick(model.outputIds, kOutputCommandBase, TrayCommand::Kind::SelectPlayback),
                         pick(model.inputIds, kInputCommandBase, TrayCommand::Kind::SelectCapture)}) {
    if (candidate.kind != TrayCommand::Kind::None) return candidate;
  }
  return {};
}

TrayNotice FailedChoiceNotice(const TrayCommand& command, const EngineError& error) {
  std::string choice;
  switch (command.kind) {
    case TrayCommand::Kind::SelectBackend:
      // Starts from the raw id, which stays if no row matches; otherwise the loop puts in the
      // menu's label, so wasapi_shared_lowlatency reads as SHARED (ALT.).
      choice = "the mode " + command.id;
      for (const auto& row : kModeTable) {
        if (command.id == row.backendId) choice = std::string("the mode ") + row.label;
      }
      break;
    case TrayCommand::Kind::SelectPlayback:
      choice = "that output";
      break;
    case TrayCommand::Kind::SelectCapture:
      choice = "that input";
      break;
    case TrayCommand::Kind::None:
    case TrayCommand::Kind::Quit:
      choice = "that";
      break;
  }
  return TrayNotice{"Tarvio Bridge could not switch to " + choice, error.message};
}
