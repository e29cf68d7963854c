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
};

// The description of this shell; "secureStorage" is read from the environment now.
ShellInfo current_shell_info();

// The twelve members, compact and sorted by name when written with to_json_text.
Json shell_info_json(const ShellInfo& info);

// The complete script text; reads the secure-storage switch once.
std::string shell_init_script();

}  // namespace varnock::app
