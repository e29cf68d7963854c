#include "app/shell.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "app/command_router.h"
#include "app/load_probe.h"
#include "app/local_scheme.h"
#include "app/page_events.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "base/thread.h"
#include "platform/process.h"
#include "local_network/wifi_service.h"
#include "updater/updater.h"
#include "update_settings.h"

namespace varnock::app {

void on_run_event(const platform::AppHandle&, platform::RunEvent event) {
  if (event == platform::RunEvent::Exit) local_network::stop_all_wifi();
}

namespace {

// What the set-up hook needs once the configuration exists; registered before it is built.
struct Assembly {
  std::shared_ptr<const config::ShellConfiguration> config;
};

platform::AppContext app_context(const std::shared_ptr<const config::ShellConfiguration>& config) {
  platform::AppContext context;
  context.identifier = config->identity.identifier;
  context.default_icon_png = config->default_window_icon_png.value_or(std::string());
  context.serve_page = [config](const std::string& path) { return config::serve_page(*config, path); };
  context.check_command = config::command_check(context.app_scheme, context.app_host);
  context.freeze_prototype = config->security.freeze_object_prototype;
  return context;
}

}  // namespace

int run_shell(platform::AppBuilder& builder, std::vector<std::string> args,
              std::function<config::ShellConfiguration()> make_configuration) {
  auto assembly = std::make_shared<Assembly>();

  builder.on_second_instance(on_second_instance);
  builder.register_async_scheme("ravaradidira", serve_local_scheme);
  builder.on_window_focus(handle_window_focus);
  builder.on_page_load([](const platform::AppHandle& app, const platform::WindowPtr& window,
                          platform::PageLoadStage stage, const std::string& url) {
    handle_page_loaded(app, window, stage, url);
    note_page_load(window, stage);
  });
  builder.invoke_handler(invoke_router);
  builder.on_menu_event(handle_menu_choice);
  builder.setup([assembly](const platform::AppHandle& app) { return setup_app(app, *assembly->config); });

  if (!make_configuration)
    make_configuration = [] { return config::build_configuration(config::embedded_page_source()); };
  std::optional<config::ShellConfiguration> built;
  bool failed = false;
  auto thread = spawn_joinable(
      "varnock-config",
      [&] {
        try {
          built.emplace(make_configuration());
        } catch (...) {
          failed = true;
        }
      },
      kConfigurationStackBytes);
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return kFailureExitStatus;
  }
  thread->join();
  if (failed || !built) {
    std::fprintf(stderr, "The generated configuration failed during its creation.\n");
    return kFailureExitStatus;
  }
  assembly->config = std::make_shared<const config::ShellConfiguration>(std::move(*built));

  platform::AppContext context = app_context(assembly->config);
  context.args = std::move(args);
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "Varnock failed to start: %s\n", app.error().c_str());
    return kFailureExitStatus;
  }
  return builder.run(on_run_event);
}

std::string version_text() {
  return std::string("Varnock ") + build_settings::kVersion + " (build " + build_settings::kBuildNumber + ")";
}

int shell_main(int argc, char** argv) {
  // Where this program was started from is taken before anything else, while its file is surely there.
  (void)platform::processes()->current_executable();
  std::vector<std::string> args(argv, argv + argc);
  if (updater::run_update_helper_mode(args)) return 0;
  updater::hand_over_to_installed_program(args);
  std::fprintf(stderr, "%s starting\n", version_text().c_str());
  auto builder = platform::default_app_builder();
  if (!builder) {
    std::fprintf(stderr, "Varnock failed to start: no application framework\n");
    return kFailureExitStatus;
  }
  return run_shell(*builder, std::move(args));
}

}  // namespace varnock::app
