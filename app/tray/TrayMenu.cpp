#include "app/tray/TrayMenu.h"

#include <array>
#include <utility>

#include "base/Version.h"

using nlohmann::json;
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

// A string member of an object; anything missing or of another type counts as "".
std::string StringMember(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The array member of a reply, or an empty array when the reply has none.
json ListMember(const json& reply, const char* key) {
  if (!reply.is_object()) return json::array();
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return json::array();
  return *it;
}

bool HasBackend(const json& backends, const std::string& id) {
  for (const auto& entry : backends) {
    if (StringMember(entry, "id") == id) return true;
  }
  return false;
}

}  // namespace

TraySubmenu BuildModeSubmenu(const json& state, const json& backends) {
  TraySubmenu submenu;
  const std::string current = StringMember(state, "backend");
  for (const auto& row : kModeTable) {
    if (!HasBackend(backends, row.backendId)) continue;
    const auto id = kModeCommandBase + static_cast<std::uint32_t>(submenu.ids.size());
    submenu.entries.push_back(MenuEntry::Command(id, row.label, current == row.backendId));
    submenu.ids.emplace_back(row.backendId);
  }
  return submenu;
}

std::string CurrentDeviceId(const json& state, const std::string& stateMember, const json& devices,
                            const std::string& direction) {
  if (state.is_object()) {
    auto it = state.find(stateMember);
    if (it != state.end() && it->is_object() && it->contains("deviceId")) {
      return StringMember(*it, "deviceId");
    }
  }
  for (const auto& device : devices) {
    if (StringMember(device, "direction") != direction) continue;
    if (!device.is_object()) continue;
    auto isDefault = device.find("isDefault");
    if (isDefault != device.end() && isDefault->is_boolean() && isDefault->get<bool>()) {
      return StringMember(device, "deviceId");
    }
  }
  return {};
}

TraySubmenu BuildDeviceSubmenu(const json& state, const json& devices, const std::string& direction,
                               const std::string& stateMember, std::uint32_t commandBase) {
  TraySubmenu submenu;
  const std::string checked = CurrentDeviceId(state, stateMember, devices, direction);
  for (const auto& device : devices) {
    if (StringMember(device, "direction") != direction) continue;
    const std::string deviceId = StringMember(device, "deviceId");
    const auto id = commandBase + static_cast<std::uint32_t>(submenu.ids.size());
    // An empty check target never matches: with nothing resolved, nothing is checked.
    submenu.entries.push_back(MenuEntry::Command(id, StringMember(device, "name"), !checked.empty() && deviceId == checked));
    submenu.ids.push_back(deviceId);
  }
  return submenu;
}

TrayMenuModel BuildTrayMenu(const json& state, const json& backendsReply, const json& devicesReply) {
  const json backends = ListMember(backendsReply, "backends");
  const json devices = ListMember(devicesReply, "devices");

  TraySubmenu mode = BuildModeSubmenu(state, backends);
  TraySubmenu output = BuildDeviceSubmenu(state, devices, "render", "playback", kOutputCommandBase);
  TraySubmenu input = BuildDeviceSubmenu(state, devices, "capture", "capture", kInputCommandBase);

  TrayMenuModel model;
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
