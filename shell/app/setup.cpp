#include "app/setup.h"

#include <cstdio>
#include <cstdlib>

#include "app/navigation.h"
#include "app/shell_info.h"
#include "app/single_instance.h"
#include "base/thread.h"
#include "services/secure_storage.h"
#include "updater/update_lane.h"
#include "updater/updater.h"

namespace varnock::app {

std::atomic<bool>& updater_started_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

platform::WindowSpec window_spec_for(const config::WindowSettings& settings) {
  platform::WindowSpec spec;
  spec.label = settings.label;
  spec.url = config::app_page_url(settings.page);
  spec.title = settings.title;
  spec.width = settings.width;
  spec.height = settings.height;
  spec.min_width = settings.min_width;
  spec.min_height = settings.min_height;
  spec.center = settings.center;
  spec.resizable = settings.resizable;
  spec.decorations = settings.decorations;
  spec.fullscreen = settings.fullscreen;
  spec.visible = settings.visible;
  spec.focus = settings.focus_at_creation;
  return spec;
}

namespace {

void start_updater(const platform::AppHandle& app, const config::ShellConfiguration& config) {
  // The lane of the system and processor this program was built for; releases of another never fit.
  const updater::UpdateLane* lane =
      updater::select_update_lane(config.identity.identifier, updater::kBuildOs, updater::kBuildArch);
  if (!lane) return;
  auto base = updater::local_app_data_folder();
  if (!base) return;
  std::string why;
  auto dir = updater::ensure_updater_dir(*base, *lane, &why);
  if (!dir) {
    std::fprintf(stderr, "updater: updates are off: %s\n", why.c_str());
    return;
  }
  if (updater_started_flag().exchange(true)) return;
  std::filesystem::path work = *dir;
  (void)spawn_detached("varnock-updater", [app, work, lane] { updater::run_updater(app, work, *lane); });
}

}  // namespace

Status setup_app(const platform::AppHandle& app, const config::ShellConfiguration& config) {
  const config::WindowSettings* entry = nullptr;
  for (const auto& w : config.windows) {
    if (w.label == "main") {
      entry = &w;
      break;
    }
  }
  if (!entry) return fail("main window config");

  platform::WindowSpec spec = window_spec_for(*entry);
  spec.init_scripts.push_back(shell_init_script(spec.label));
  spec.on_navigation = [](const std::string& url) { return check_navigation(url); };
  std::weak_ptr<platform::App> weak = app;
  spec.on_new_window = [weak](const std::string& url, const platform::WindowFeatures& features) {
    auto strong = weak.lock();
    return strong ? handle_new_window(strong, url, features) : platform::NewWindowAction::Deny;
  };
  auto window = app->create_window(std::move(spec));
  if (!window) return fail(window.error());

  start_updater(app, config);

  // Off the event loop: the bus may take a while to say that nothing can be started.
  (void)spawn_detached("secure-store-check", [] {
    if (auto line = services::secure_storage_start_warning()) std::fprintf(stderr, "%s\n", line->c_str());
  });

  if (!spawn_detached("return-scheme", [] { register_return_scheme(std::string(kReturnScheme), std::string(kReturnSchemeDisplayName)); }))
    return fail("the return scheme registration thread could not be started");
  return {};
}

std::optional<void*> main_window(const platform::AppHandle& app) {
  if (!app) return std::nullopt;
  platform::WindowPtr w = app->window("main");
  if (!w) return std::nullopt;
  void* handle = w->native_handle();
  if (!handle) return std::nullopt;
  return handle;
}

}  // namespace varnock::app
