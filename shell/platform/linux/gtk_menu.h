#pragma once
// Menu bars over GTK 3: the seam's MenuBarSpec becomes a GtkMenuBar with mnemonics and accelerators.
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "base/result.h"
#include "platform/app_framework.h"

namespace varnock::platform::linux_impl {

struct Accelerator {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};

// "CmdOrCtrl+Shift+K" -> Control+Shift+k. Modifier names are matched without regard to case; the
// Super key (Super, Meta, Win, Cmd) cannot be used in a menu shortcut and is refused.
Result<Accelerator> parse_shortcut(const std::string& shortcut);

// "&File" -> "_File", "&&" -> "&", "_" -> "__".
std::string mnemonic_label(const std::string& label);

// Called with the chosen item (on the main thread).
using MenuItemAction = std::function<void(const MenuItemSpec&)>;

// Builds a menu bar; accelerators go to `accel_group`. Fails, building nothing, on a shortcut that
// cannot be used.
Result<GtkWidget*> build_menu_bar(const MenuBarSpec& spec, GtkAccelGroup* accel_group,
                                  MenuItemAction action);

}  // namespace varnock::platform::linux_impl
