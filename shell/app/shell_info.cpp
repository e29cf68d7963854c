#include "app/shell_info.h"

#include "app/single_instance.h"
#include "services/secure_storage_switch.h"

namespace varnock::app {

ShellInfo current_shell_info(std::string window_label) {
  ShellInfo info;
  info.capabilities = {"local_network.advertise", "local_network.judges", "window.services"};
  info.hour_cycle = std::nullopt;
  info.local_origin = kLocalOrigin;
  info.native_menu = true;
  info.platform = "windows";
  info.product = kProductName;
  info.return_scheme = std::string(kReturnScheme);
  info.save_csv = true;
  info.secure_storage = services::secure_storage_enabled();
  info.sf_symbols = false;
  info.titlebar_inset = false;
  info.vibrancy = false;
  info.window = std::move(window_label);
  return info;
}

Json shell_info_json(const ShellInfo& info) {
  Json j = Json::object();
  j["capabilities"] = info.capabilities;
  j["hourCycle"] = info.hour_cycle ? Json(*info.hour_cycle) : Json(nullptr);
  j["localOrigin"] = info.local_origin;
  j["nativeMenu"] = info.native_menu;
  j["platform"] = info.platform;
  j["product"] = info.product;
  j["returnScheme"] = info.return_scheme;
  j["saveCsv"] = info.save_csv;
  j["secureStorage"] = info.secure_storage;
  j["sfSymbols"] = info.sf_symbols;
  j["titlebarInset"] = info.titlebar_inset;
  j["vibrancy"] = info.vibrancy;
  j["window"] = info.window;
  return j;
}

std::string shell_init_script(std::string window_label) {
  return "Object.defineProperty(globalThis, '__VARNOCK_ENGINE_UI_SHELL__', { value: Object.freeze(" +
         to_json_text(shell_info_json(current_shell_info(std::move(window_label)))) + ") });";
}

}  // namespace varnock::app
