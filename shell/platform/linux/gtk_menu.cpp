/*
 * Turns a menu description into a GTK menu bar. Shortcut text is parsed into a GDK keyval and
 * modifier mask, and ampersand labels become GTK underscore mnemonics. Each clickable item gets an
 * activate handler that hands a copy of its spec to the caller's action. build_menu_bar parses
 * every Command shortcut before it creates any widget, so a bad shortcut yields an error and no
 * widgets. Built-in kinds take fixed labels and accelerators from a table.
 */
#include "platform/linux/gtk_menu.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace varnock::platform::linux_impl {
namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127, and only single bytes
// are lowered.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns 0 for any name it cannot map, and parse_shortcut treats 0 as failure. The table keys are
// lowercase because the lookup uses the lowered name.
guint named_key(const std::string& name) {
  static const std::map<std::string, std::string> names = {
      {"enter", "Return"},     {"return", "Return"},     {"escape", "Escape"},   {"esc", "Escape"},
      {"tab", "Tab"},          {"space", "space"},       {"backspace", "BackSpace"},
      {"delete", "Delete"},    {"del", "Delete"},        {"insert", "Insert"},   {"home", "Home"},
      {"end", "End"},          {"pageup", "Page_Up"},    {"pagedown", "Page_Down"},
      {"up", "Up"},            {"down", "Down"},         {"left", "Left"},       {"right", "Right"},
      {"arrowup", "Up"},       {"arrowdown", "Down"},    {"arrowleft", "Left"},  {"arrowright", "Right"},
      {"plus", "plus"},        {"minus", "minus"},       {"equal", "equal"},     {"comma", "comma"},
      {"period", "period"},    {"slash", "slash"},       {"backslash", "backslash"},
      {"semicolon", "semicolon"}, {"quote", "apostrophe"}, {"backquote", "grave"},
      {"bracketleft", "bracketleft"}, {"bracketright", "bracketright"},
  };
  std::string l = lower(name);
  if (auto it = names.find(l); it != names.end()) return gdk_keyval_from_name(it->second.c_str());
  // Handles "f" followed only by digits: "f12" becomes "F12" and its keyval, while "f0" and "f25"
  // give 0. A bare "f" is too short for this branch and falls to the single-character rule.
  if (l.size() >= 2 && l[0] == 'f' && std::all_of(l.begin() + 1, l.end(), ::isdigit)) {
    int n = std::stoi(l.substr(1));
    if (n >= 1 && n <= 24) return gdk_keyval_from_name(("F" + std::to_string(n)).c_str());
    return 0;
  }
  // "KeyA" gives the keyval of 'a', since l is already lowered, and "Digit5" gives that of '5'.
  if (l.size() == 4 && l.rfind("key", 0) == 0 && std::isalpha(static_cast<unsigned char>(l[3])))
    return gdk_unicode_to_keyval(static_cast<guint32>(l[3]));
  if (l.size() == 6 && l.rfind("digit", 0) == 0 && std::isdigit(static_cast<unsigned char>(l[5])))
    return gdk_unicode_to_keyval(static_cast<guint32>(l[5]));
  // Any single printable character, lowered, so "K" and "k" both give the keyval of 'k'.
  if (name.size() == 1 && std::isgraph(static_cast<unsigned char>(name[0])))
    return gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(name[0]))));
  return 0;
}

}  // namespace

// The key is the text after the last '+' and the modifiers are the '+'-separated parts before it.
// For example, "CmdOrCtrl+Shift+K" gives key "K" and rest "CmdOrCtrl+Shift", so mods become
// Control|Shift and key is 'k'.
Result<Accelerator> parse_shortcut(const std::string& shortcut) {
  std::vector<std::string> parts;
  std::string rest = shortcut;
  // A trailing "++" names the plus key itself.
  std::string key;
  // "Ctrl++" gives key "+" and rest "Ctrl". A bare "++" gives an empty rest, so there are no
  // modifiers.
  if (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "++") == 0) {
    key = "+";
    rest.resize(rest.size() - 2);
  } else {
    std::size_t plus = rest.rfind('+');
    // Without any '+', the whole text is the key and rest is empty, so the loop below does
    // nothing.
    key = plus == std::string::npos ? rest : rest.substr(plus + 1);
    rest = plus == std::string::npos ? std::string() : rest.substr(0, plus);
  }
  Accelerator acc;
  std::size_t start = 0;
  // An empty segment is refused as an unknown modifier. For example, "Ctrl++K" splits into key "K"
  // and rest "Ctrl+", and the segment after the trailing '+' is "".
  while (!rest.empty() && start <= rest.size()) {
    std::size_t plus = rest.find('+', start);
    std::string mod = lower(rest.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "ctrl" || mod == "control") {
      acc.mods = GdkModifierType(acc.mods | GDK_CONTROL_MASK);
    } else if (mod == "alt" || mod == "option" || mod == "altgr") {
      acc.mods = GdkModifierType(acc.mods | GDK_MOD1_MASK);
    } else if (mod == "shift") {
      acc.mods = GdkModifierType(acc.mods | GDK_SHIFT_MASK);
    } else if (mod == "super" || mod == "meta" || mod == "win" || mod == "windows" || mod == "cmd" ||
               mod == "command") {
      return fail("the Super key cannot be used in the menu shortcut " + shortcut);
    } else {
      return fail("unknown modifier in the menu shortcut " + shortcut);
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  // An empty key, as in "Ctrl+", skips named_key and fails here.
  acc.key = key.empty() ? 0 : named_key(key);
  if (acc.key == 0) return fail("unknown key in the menu shortcut " + shortcut);
  return acc;
}

// For example, "&Save_As && Quit" becomes "_Save__As & Quit". A lone trailing '&' still becomes
// '_'.
std::string mnemonic_label(const std::string& label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c == '&') {
      if (i + 1 < label.size() && label[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// A heap copy of one item's spec and the action, so activation does not depend on the caller's
// MenuBarSpec staying alive.
struct ItemClosure {
  MenuItemSpec item;
  MenuItemAction action;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* closure = static_cast<ItemClosure*>(data);
  if (closure->action) closure->action(closure->item);
}

// Passed to g_signal_connect_data as the destroy notify, so each closure is deleted when its
// handler is disconnected, which happens when the widget is finalized.
void free_closure(gpointer data, GClosure*) { delete static_cast<ItemClosure*>(data); }

struct StandardItem {
  const char* label;
  const char* accel;  // GTK accelerator text, or null
};

// Command and Separator fall to the default case. A Command replaces the empty label with its own,
// and separators never reach this call.
StandardItem standard(MenuItemKind kind) {
  switch (kind) {
    case MenuItemKind::Quit: return {"_Quit", "<Control>q"};
    case MenuItemKind::CloseWindow: return {"_Close Window", "<Control>w"};
    case MenuItemKind::Undo: return {"_Undo", "<Control>z"};
    case MenuItemKind::Redo: return {"_Redo", "<Control><Shift>z"};
    case MenuItemKind::Cut: return {"Cu_t", "<Control>x"};
    case MenuItemKind::Copy: return {"_Copy", "<Control>c"};
    case MenuItemKind::Paste: return {"_Paste", "<Control>v"};
    case MenuItemKind::SelectAll: return {"Select _All", "<Control>a"};
    case MenuItemKind::Minimize: return {"_Minimize", "<Control>m"};
    default: return {"", nullptr};
  }
}

}  // namespace

Result<GtkWidget*> build_menu_bar(const MenuBarSpec& spec, GtkAccelGroup* accel_group,
                                  MenuItemAction action) {
  // Every shortcut is checked before anything is built, so a refusal leaves nothing half made.
  std::vector<std::vector<std::optional<Accelerator>>> accels;
  for (const auto& sub : spec.submenus) {
    accels.emplace_back();
    for (const auto& item : sub.items) {
      std::optional<Accelerator> acc;
      // Only Command items may set a shortcut. A shortcut on a built-in kind is ignored, and that
      // item keeps its fixed accelerator.
      if (item.kind == MenuItemKind::Command && item.shortcut && !item.shortcut->empty()) {
        auto parsed = parse_shortcut(*item.shortcut);
        if (!parsed) return fail(parsed.error());
        acc = *parsed;
      }
      accels.back().push_back(acc);
    }
  }

  GtkWidget* bar = gtk_menu_bar_new();
  for (std::size_t s = 0; s < spec.submenus.size(); ++s) {
    const auto& sub = spec.submenus[s];
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonic_label(sub.title).c_str());
    GtkWidget* menu = gtk_menu_new();
    // Every submenu shares the one accel_group, so all accelerators land in the group the caller
    // supplied.
    gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
    for (std::size_t i = 0; i < sub.items.size(); ++i) {
      const auto& item = sub.items[i];
      GtkWidget* w = nullptr;
      if (item.kind == MenuItemKind::Separator) {
        w = gtk_separator_menu_item_new();
      } else {
        StandardItem std_item = standard(item.kind);
        std::string label = item.kind == MenuItemKind::Command ? mnemonic_label(item.label) : std_item.label;
        w = gtk_menu_item_new_with_mnemonic(label.c_str());
        guint key = 0;
        GdkModifierType mods = GdkModifierType(0);
        // accels mirrors spec.submenus index for index, so [s][i] is this item's parsed shortcut
        // or empty.
        if (accels[s][i]) {
          key = accels[s][i]->key;
          mods = accels[s][i]->mods;
        } else if (std_item.accel) {
          gtk_accelerator_parse(std_item.accel, &key, &mods);
        }
        // Key 0 means no accelerator, as for a Command without a shortcut. GTK_ACCEL_VISIBLE shows
        // the shortcut beside the label.
        if (key != 0) gtk_widget_add_accelerator(w, "activate", accel_group, key, mods, GTK_ACCEL_VISIBLE);
        // A disabled item stays in the menu and is greyed out.
        gtk_widget_set_sensitive(w, item.enabled);
        g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), new ItemClosure{item, action},
                              free_closure, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_widget_set_sensitive(top, sub.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  // The bar is returned unparented, and the caller packs it into a window.
  return bar;
}

}  // namespace varnock::platform::linux_impl
