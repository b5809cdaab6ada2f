#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/AudioDeviceInfo.h"
#include "backends/BackendDescriptor.h"
#include "engine/EngineReplies.h"
#include "engine/EngineResult.h"
#include "platform/tray/PopupMenu.h"

// Menu command ids: an entry's id is its base plus its position in its submenu.
constexpr std::uint32_t kExitCommand = 1001;
constexpr std::uint32_t kModeCommandBase = 2000;
constexpr std::uint32_t kOutputCommandBase = 3000;
constexpr std::uint32_t kInputCommandBase = 4000;

constexpr const char* kTrayTipText = "Tarvio Bridge";

// One submenu's entries and, in item order, the id each entry stands for.
struct TraySubmenu {
  std::vector<platform::tray::MenuEntry> entries;
  std::vector<std::string> ids;
};

// The whole tray menu built from the engine's replies, with what each command selects.
struct TrayMenuModel {
  platform::tray::PopupMenu menu;
  std::vector<std::string> modeIds;
  std::vector<std::string> outputIds;
  std::vector<std::string> inputIds;
};

// What the user's choice asks for.
struct TrayCommand {
  enum class Kind { None, Quit, SelectBackend, SelectPlayback, SelectCapture };
  Kind kind = Kind::None;
  std::string id;
};

// MODE: the fixed backend table, keeping only the backends the engine lists.
TraySubmenu BuildModeSubmenu(const std::string& currentBackend, const std::vector<BackendDescriptor>& backends);

// The device to check: the state's explicit device, else the first default device of the
// direction, else none ("").
std::string CurrentDeviceId(const std::optional<DeviceChoice>& stateDevice, const std::vector<AudioDeviceInfo>& devices,
                            const std::string& direction);

// OUTPUT ("render", the state's playback, 3000) or INPUT ("capture", its capture, 4000).
TraySubmenu BuildDeviceSubmenu(const std::optional<DeviceChoice>& stateDevice,
                               const std::vector<AudioDeviceInfo>& devices, const std::string& direction,
                               std::uint32_t commandBase);

// The menu from the replies of GetState, ListAudioBackends and ListAudioDevices. Failed
// replies (time-outs) count as no state and empty lists.
TrayMenuModel BuildTrayMenu(const Result<EngineState>& state, const Result<BackendList>& backends,
                            const Result<std::vector<AudioDeviceInfo>>& devices);

TrayCommand ResolveTrayCommand(const TrayMenuModel& model, std::uint32_t command);

// What the user is told when a choice from the menu failed: the choice as the menu named
// it, and the engine's reason.
struct TrayNotice {
  std::string title;
  std::string text;
};
TrayNotice FailedChoiceNotice(const TrayCommand& command, const EngineError& error);
