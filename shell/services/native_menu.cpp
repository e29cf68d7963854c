/*
 * Turns the page's JSON menu description into a platform MenuBarSpec and installs it.
 * menu_bar_from_description checks every group and item before anything is built: standard items
 * come from a fixed table, command items need a label and a bar-wide unique id, and shortcuts go
 * through normalize_shortcut. build_native_menu adds the window focus and Windows-key checks
 * before set_menu, so a refused menu never reaches the application.
 */
#include "services/native_menu.h"

#include <algorithm>
#include <array>
#include <set>

namespace varnock::services {
namespace {

using platform::MenuItemKind;

// LeftOut names are accepted and dropped, Separator rows go through the separator collapsing, and
// Built rows become an item of their kind.
enum class Standard { LeftOut, Separator, Built };

struct StandardKind {
  const char* name;
  Standard role;
  MenuItemKind kind;
};

// Kinds the home platform accepts but does not show are validated and then skipped.
constexpr std::array<StandardKind, 17> kStandardKinds = {{
    {"separator", Standard::Separator, MenuItemKind::Separator},
    {"services", Standard::LeftOut, MenuItemKind::Separator},
    {"hide", Standard::LeftOut, MenuItemKind::Separator},
    {"hideOthers", Standard::LeftOut, MenuItemKind::Separator},
    {"showAll", Standard::LeftOut, MenuItemKind::Separator},
    {"quit", Standard::Built, MenuItemKind::Quit},
    {"close", Standard::Built, MenuItemKind::CloseWindow},
    {"undo", Standard::Built, MenuItemKind::Undo},
    {"redo", Standard::Built, MenuItemKind::Redo},
    {"cut", Standard::Built, MenuItemKind::Cut},
    {"copy", Standard::Built, MenuItemKind::Copy},
    {"paste", Standard::Built, MenuItemKind::Paste},
    {"selectAll", Standard::Built, MenuItemKind::SelectAll},
    {"fullscreen", Standard::LeftOut, MenuItemKind::Separator},
    {"minimize", Standard::Built, MenuItemKind::Minimize},
    {"zoom", Standard::LeftOut, MenuItemKind::Separator},
    {"front", Standard::LeftOut, MenuItemKind::Separator},
}};

// Exact, case-sensitive match, so "Copy" is not found and fails the whole menu as unsupported.
const StandardKind* find_standard(const std::string& name) {
  for (const auto& k : kStandardKinds)
    if (name == k.name) return &k;
  return nullptr;
}

// ASCII letters, digits, '-' and '.', 1 to kMaxMenuIdBytes bytes: "file.save-as" passes, "save as"
// does not.
bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxMenuIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Key names the menu facility reads, besides single printable characters.
bool readable_key(std::string_view key) {
  static const std::set<std::string> kNames = {
      "enter", "return", "escape", "esc", "tab", "space", "backspace", "delete", "del", "insert",
      "home", "end", "pageup", "pagedown", "up", "down", "left", "right", "arrowup", "arrowdown",
      "arrowleft", "arrowright", "plus", "minus", "equal", "comma", "period", "slash", "backslash",
      "semicolon", "quote", "backquote", "bracketleft", "bracketright"};
  // One byte must be printable ASCII other than space; a byte of 0x80 or above fails whether char
  // is signed or not.
  if (key.size() == 1) return key[0] > 0x20 && key[0] < 0x7F;
  std::string l = lower(key);
  if (kNames.count(l)) return true;
  // F keys f1 to f24: "F12" reads as 12 and passes, "f25" fails, and the check on l[1] turns away
  // "f0" and "f01".
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f' &&
      std::all_of(l.begin() + 1, l.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int n = std::stoi(l.substr(1));
    return n >= 1 && n <= 24 && l[1] != '0';
  }
  // keya to keyz and digit0 to digit9, in any letter case since l is lowered.
  if (l.size() == 4 && l.rfind("key", 0) == 0 && l[3] >= 'a' && l[3] <= 'z') return true;
  if (l.size() == 6 && l.rfind("digit", 0) == 0 && l[5] >= '0' && l[5] <= '9') return true;
  return false;
}

constexpr std::string_view kWindowsKey = "Super";

}  // namespace

std::optional<std::string> normalize_shortcut(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) return std::nullopt;
  std::string_view key, rest;
  // Trace "Ctrl + +": the trailing '+' is the key, rest trims to "Ctrl +", its separator is cut,
  // leaving "Ctrl"; "Ctrl+" fails, having no separator.
  if (s.back() == '+') {
    // The plus key itself: "Ctrl++", "Ctrl + +", or "+" alone.
    key = "+";
    rest = trim(s.substr(0, s.size() - 1));
    if (!rest.empty()) {
      if (rest.back() != '+') return std::nullopt;
      rest = trim(rest.substr(0, rest.size() - 1));
      if (rest.empty()) return std::nullopt;
    }
  } else {
    // Otherwise the key follows the last '+': "Alt + F4" gives key "F4" and rest "Alt"; "+A" fails
    // at the empty modifier part.
    auto plus = s.rfind('+');
    key = trim(plus == std::string_view::npos ? s : s.substr(plus + 1));
    rest = plus == std::string_view::npos ? std::string_view() : trim(s.substr(0, plus));
    if (plus != std::string_view::npos && rest.empty()) return std::nullopt;
  }
  if (!readable_key(key)) return std::nullopt;
  bool ctrl = false, alt = false, shift = false, super = false;
  // Each part up to the next '+' is one modifier, trimmed and lowered; an empty part after a '+'
  // ("Ctrl++A") or an unknown name rejects the shortcut.
  while (!rest.empty()) {
    auto plus = rest.find('+');
    std::string mod = lower(trim(rest.substr(0, plus)));
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    if (plus != std::string_view::npos && trim(rest).empty()) return std::nullopt;
    // The CmdOrCtrl spellings map to Ctrl, and cmd, command and meta to the Super modifier.
    if (mod == "alt" || mod == "option") alt = true;
    else if (mod == "ctrl" || mod == "control" || mod == "cmdorctrl" || mod == "cmdorcontrol" ||
             mod == "commandorctrl" || mod == "commandorcontrol")
      ctrl = true;
    else if (mod == "shift") shift = true;
    else if (mod == "cmd" || mod == "command" || mod == "super" || mod == "meta") super = true;
    else return std::nullopt;
  }
  // Output order is fixed whatever the input order: "shift+cmdorctrl+s" becomes "Ctrl+Shift+s";
  // the key keeps the case it was written in, except that '+' becomes "Plus".
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (super) out += std::string(kWindowsKey) + "+";
  out += key == "+" ? std::string("Plus") : std::string(key);
  return out;
}

Result<std::string> read_menu_label(const Json& value) {
  if (value.is_object()) {
    auto it = value.find("label");
    if (it != value.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!text.empty() && text.size() <= kMaxMenuLabelBytes) return text;
    }
  }
  return fail("Invalid menu label.");
}

Result<platform::MenuBarSpec> menu_bar_from_description(const Json& menu) {
  if (!menu.is_array() || menu.size() > kMaxMenuGroups) return fail("Invalid menu groups.");
  // One set for the whole bar, so the same id in two groups is a duplicate too.
  std::set<std::string> seen_ids;
  platform::MenuBarSpec bar;
  for (const auto& group : menu) {
    auto title = read_menu_label(group);
    if (!title) return fail(title.error());
    auto items = group.find("items");
    if (items == group.end() || !items->is_array() || items->size() > kMaxMenuItems)
      return fail("Invalid menu items.");
    platform::SubmenuSpec sub;
    sub.title = std::move(*title);
    // Example: separator, copy, separator, separator, paste gives copy, separator, paste; a
    // separator after the last item stays.
    bool after_separator = true;  // no separator opens a group or follows another
    for (const auto& item : *items) {
      // Only a string "standard" takes this path; any other item is read as a command item.
      auto standard = item.is_object() ? item.find("standard") : item.end();
      if (item.is_object() && standard != item.end() && standard->is_string()) {
        const StandardKind* kind = find_standard(standard->get_ref<const std::string&>());
        if (!kind) return fail("Unsupported native menu item.");
        if (kind->role == Standard::LeftOut) continue;
        if (kind->role == Standard::Separator) {
          if (after_separator) continue;
          after_separator = true;
        } else {
          after_separator = false;
        }
        platform::MenuItemSpec spec;
        spec.kind = kind->kind;
        sub.items.push_back(std::move(spec));
        continue;
      }
      auto label = read_menu_label(item);
      if (!label) return fail(label.error());
      auto id = item.find("id");
      if (id == item.end() || !id->is_string() || !valid_id(id->get_ref<const std::string&>()))
        return fail("Invalid menu id.");
      if (!seen_ids.insert(id->get<std::string>()).second) return fail("Duplicate menu id.");
      platform::MenuItemSpec spec;
      spec.kind = MenuItemKind::Command;
      spec.id = id->get<std::string>();
      spec.label = std::move(*label);
      auto enabled = item.find("enabled");
      // Only an explicit boolean false disables; a missing or non-boolean "enabled" leaves the
      // item enabled.
      spec.enabled = !(enabled != item.end() && enabled->is_boolean() && !enabled->get<bool>());
      auto shortcut = item.find("shortcut");
      if (shortcut != item.end() && shortcut->is_string()) {
        const auto& text = shortcut->get_ref<const std::string&>();
        // An overlong shortcut fails the whole menu, while one that cannot be parsed only leaves
        // the item without a shortcut.
        if (text.size() > kMaxMenuShortcutBytes) return fail("Invalid menu shortcut.");
        spec.shortcut = normalize_shortcut(text);
      }
      after_separator = false;
      sub.items.push_back(std::move(spec));
    }
    bar.submenus.push_back(std::move(sub));
  }
  return bar;
}

Result<bool> build_native_menu(const platform::AppHandle& app, const platform::WindowPtr& window,
                               const Json& menu) {
  // Validation comes first, so an invalid menu is reported even when the window is gone or
  // unfocused.
  auto bar = menu_bar_from_description(menu);
  if (!bar) return fail(bar.error());
  if (!window) return fail("The window that sent the menu is no longer open.");
  auto focused = window->is_focused();
  if (!focused) return fail(focused.error());
  // An unfocused window is not an error: the valid menu is simply not installed.
  if (!*focused) return false;
  // Menu shortcuts of the home platform cannot carry the Windows key: refuse such a menu whole.
  for (const auto& sub : bar->submenus)
    for (const auto& item : sub.items)
      if (item.shortcut && item.shortcut->find(std::string(kWindowsKey) + "+") != std::string::npos)
        return fail("Native menu failed: the shortcut " + *item.shortcut +
                    " uses the Windows key, which a menu shortcut cannot carry.");
  if (!app) return fail("Native menu failed: the application is not running.");
  auto installed = app->set_menu(*bar);
  if (!installed) return fail("Native menu failed: " + installed.error());
  return true;
}

}  // namespace varnock::services
