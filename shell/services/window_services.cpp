#include "services/window_services.h"

#include <variant>

namespace varnock::services {
namespace {

std::string text_member(const Json& body, const char* name) {
  if (body.is_object()) {
    auto it = body.find(name);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::optional<std::string> optional_text_member(const Json& body, const char* name) {
  if (body.is_object()) {
    auto it = body.find(name);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

LocalReply window_route(const platform::AppHandle& app, const std::string& label, const Json& body) {
  platform::WindowPtr window = app ? app->window(label) : nullptr;
  if (!window) return error_reply("This window is gone.");

  const std::string command = text_member(body, "command");
  if (command == "state") {
    // nothing to change
  } else if (command == "appearance") {
    std::optional<platform::Theme> theme;
    auto value = optional_text_member(body, "value");
    if (value == "dark") theme = platform::Theme::Dark;
    else if (value == "light") theme = platform::Theme::Light;
    if (Status s = window->set_theme(theme); !s) return error_reply_owned(s.error());
  } else if (command == "toggleBorderless") {
    auto decorated = window->is_decorated();
    if (!decorated) return error_reply_owned(decorated.error());
    if (Status s = window->set_decorations(!*decorated); !s) return error_reply_owned(s.error());
  } else if (command == "toggleFullscreen") {
    auto fullscreen = window->is_fullscreen();
    if (!fullscreen) return error_reply_owned(fullscreen.error());
    if (Status s = window->set_fullscreen(!*fullscreen); !s) return error_reply_owned(s.error());
  } else {
    return error_reply_owned("Unknown window command " + command + ".");
  }

  // Asked after the change: the framework carries out a window's requests in order.
  auto decorated = window->is_decorated();
  auto fullscreen = window->is_fullscreen();
  return ok_reply(Json{{"borderless", decorated.ok() && !*decorated},
                       {"fullscreen", fullscreen.ok() && *fullscreen}});
}

LocalReply save_asset_route(const Json& body, const WindowServicesDeps& deps) {
  if (text_member(body, "asset") != kPluginAssetName) {
    return error_reply("Varnock cannot save that file.");
  }
  std::optional<std::string> bytes =
      deps.page_file ? deps.page_file("/" + std::string(kPluginAssetName)) : std::nullopt;
  if (!bytes) return error_reply("Varnock could not find the bundled WordPress plugin.");

  void* owner = deps.main_window ? deps.main_window() : nullptr;
  SaveDialogOutcome outcome = deps.save_dialog(owner, std::string(kPluginProposedName));
  if (std::holds_alternative<SaveCancelled>(outcome)) return ok_reply(Json{{"saved", false}});
  if (auto* failed = std::get_if<SaveFailed>(&outcome)) return error_reply_owned(failed->text);

  const auto& path = std::get<std::filesystem::path>(outcome);
  if (Status s = deps.write_file(path, *bytes); !s) {
    return error_reply_owned("Varnock could not save the plugin: " + s.error());
  }
  bytes->clear();
  return ok_reply(Json{{"name", saved_file_name(path)}, {"saved", true}});
}

}  // namespace

std::string saved_file_name(const std::filesystem::path& path) {
  // Linux paths are bytes; the page needs text, so invalid UTF-8 becomes U+FFFD.
  const std::string quoted =
      Json(path.filename().string()).dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(quoted).get<std::string>();
}

LocalReply handle_window_services(const platform::AppHandle& app, const std::string& webview_label,
                                  std::string_view path, const Json& body,
                                  const WindowServicesDeps& deps) {
  if (path == "/window") return window_route(app, webview_label, body);
  return save_asset_route(body, deps);
}

}  // namespace varnock::services
