#pragma once
// The shell description the page reads from the frozen global __VARNOCK_ENGINE_UI_SHELL__, and the
// document-start script that defines it.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace varnock::app {

// The product name: main window title, display window title, return scheme display name. The
// return scheme itself is kReturnScheme of app/single_instance.h.
inline constexpr const char* kProductName = "Varnock";
// The private scheme of the local services as the Linux webview reaches it.
inline constexpr const char* kLocalOrigin = "ravaradidira://localhost";

struct ShellInfo {
  std::vector<std::string> capabilities;
  std::optional<std::string> hour_cycle;
  std::string local_origin;
  bool native_menu = false;
  std::string platform;
  std::string product;
  std::string return_scheme;
  bool save_csv = false;
  bool secure_storage = false;
  bool sf_symbols = false;
  bool titlebar_inset = false;
  bool vibrancy = false;
  // The label of the window the description is built for ("main", "display-<n>"): only the main
  // window's page ends the Tournament Wi-Fi when it starts.
  std::string window;
};

// The description of this shell for one window; "secureStorage" is read from the environment now.
ShellInfo current_shell_info(std::string window_label = "main");

// The thirteen members, compact and sorted by name when written with to_json_text.
Json shell_info_json(const ShellInfo& info);

// The complete script text for one window; reads the secure-storage switch once.
std::string shell_init_script(std::string window_label = "main");

}  // namespace varnock::app
