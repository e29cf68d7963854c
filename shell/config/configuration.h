#pragma once
// The shell's compiled-in configuration: built once per process before the application exists and
// never changed. Nothing here is read from a file or the environment.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/command_grants.h"
#include "config/page_files.h"
#include "config/security_policy.h"
#include "platform/app_framework.h"

namespace varnock::config {

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "major.minor.patch" with plain decimal numbers; none otherwise.
constexpr std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  int* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t i = 0;
  for (int n = 0; n < 3; ++n) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    if (text[i] == '0' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') return std::nullopt;
    long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      if (value > 0x7fffffff) return std::nullopt;
      ++i;
    }
    *parts[n] = static_cast<int>(value);
    if (n < 2) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return v;
}

inline constexpr std::string_view kProductName = "Varnock";
// The build's version: one source holds it (and the build's other settings), so a release of
// another version recompiles that source alone.
extern const std::string_view kVersionText;
inline constexpr std::string_view kIdentifier = "app.zabrio.varnock.engine";
inline constexpr std::string_view kExecutableName = "varnock";

struct ShellIdentity {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::string executable_name;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One window of the configuration. Sizes are logical pixels.
struct WindowSettings {
  std::string label;
  std::string page;  // a page file of the application's own origin
  std::string title;
  bool create_at_startup = false;  // the set-up hook builds it
  int width = 0, height = 0;
  bool center = true;
  std::optional<int> x, y;
  std::optional<int> min_width, min_height;
  std::optional<int> max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool visible = true, focus_at_creation = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, on_all_workspaces = false;
  bool hidden_from_capture = false, skip_taskbar = false;
  std::optional<platform::Theme> theme;  // none: follow the system
  bool file_drop = true;
  bool zoom_hotkeys = false, browser_extensions = false, incognito = false;
  bool scripts = true, link_previews = true, autofill = true;
  bool devtools = false;
};

struct BundleSettings {
  std::array<std::string, 5> icon_paths;
  std::string page_build_folder;
};

struct ShellConfiguration {
  ShellIdentity identity;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  BundleSettings bundle;
  std::optional<std::string> default_window_icon_png;  // none: the system's default icon
  std::vector<CommandPermission> command_permissions;
  std::vector<CommandGrant> command_grants;
  PageSource page_files;
};

// The whole record from the page table the build made. No side effect.
ShellConfiguration build_configuration(PageSource page_files);

// The window settings "main" as listed for this product.
WindowSettings main_window_settings();

// The address of a page of the application's own origin, e.g. "varnock-app://localhost/index.html".
std::string app_page_url(std::string_view page);

struct ServedPageFile {
  std::string bytes;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML documents only
};

// Serves a request path of the application's origin (path only, no query or fragment): unknown
// paths fall back to the document "/index.html". Fails with "asset not found: <path>".
Result<ServedPageFile> get_page_file(const ShellConfiguration& config, std::string_view request_path);

// The framework's answer for a request under the application scheme; a query or fragment on the
// path is ignored.
platform::PageResponse serve_page(const ShellConfiguration& config, std::string_view request_path);

}  // namespace varnock::config
