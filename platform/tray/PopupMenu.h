#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::tray {

// One entry of a popup menu: a command, a separator, or a submenu holding its own entries.
struct MenuEntry {
  enum class Kind { Command, Separator, Submenu };

  Kind kind = Kind::Command;
  std::uint32_t id = 0;  // commands only
  std::string label;     // UTF-8
  bool enabled = true;
  bool grayed = false;
  bool radioChecked = false;
  std::vector<MenuEntry> children;  // submenus only

  static MenuEntry Command(std::uint32_t id, std::string label, bool radioChecked = false) {
    MenuEntry e;
    e.id = id;
    e.label = std::move(label);
    e.radioChecked = radioChecked;
    return e;
  }
  static MenuEntry Separator() {
    MenuEntry e;
    e.kind = Kind::Separator;
    return e;
  }
  static MenuEntry Submenu(std::string label, std::vector<MenuEntry> children) {
    MenuEntry e;
    e.kind = Kind::Submenu;
    e.label = std::move(label);
    e.children = std::move(children);
    return e;
  }
};

// A popup menu, top to bottom.
using PopupMenu = std::vector<MenuEntry>;

}  // namespace platform::tray
