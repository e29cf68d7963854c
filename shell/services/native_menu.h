#pragma once
// The page's menu description ("shell_menu") validated as a whole, then built into the application's
// menu bar when the calling window has the keyboard focus.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/app_framework.h"

namespace varnock::services {

inline constexpr std::size_t kMaxMenuGroups = 10;
inline constexpr std::size_t kMaxMenuItems = 40;
inline constexpr std::size_t kMaxMenuLabelBytes = 160;
inline constexpr std::size_t kMaxMenuIdBytes = 80;
inline constexpr std::size_t kMaxMenuShortcutBytes = 80;

// true: built and installed; false: valid, but the window does not have the focus (nothing changed);
// failure: the sentence the page gets. `window` is the webview window whose page sent the menu.
Result<bool> build_native_menu(const platform::AppHandle& app, const platform::WindowPtr& window,
                               const Json& menu);

// The whole validation and the menu bar it describes, without asking any window.
Result<platform::MenuBarSpec> menu_bar_from_description(const Json& menu);

// The "label" text of a group or command item (1 to 160 bytes), or "Invalid menu label.".
Result<std::string> read_menu_label(const Json& value);

// A shortcut text in the page's grammar ("CmdOrCtrl+Shift+S", "Alt + F4", "Ctrl++") in the form the
// framework reads: modifiers "Ctrl", "Alt", "Shift", "Super" in that order, then the key, joined by
// "+" without blanks. None when the text cannot be read (the item then has no shortcut).
std::optional<std::string> normalize_shortcut(std::string_view text);

}  // namespace varnock::services
