#pragma once
// Process start and application assembly.
#include <functional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "platform/app_framework.h"

namespace varnock::app {

// Stack of the thread that builds the configuration.
inline constexpr std::size_t kConfigurationStackBytes = 8u * 1024 * 1024;
inline constexpr int kFailureExitStatus = 101;

// "Varnock 0.1.48 (build 1048)": the version and build number this program was built with. `varnock
// --version` prints it; every start of the application writes it on standard error first, so that
// a log shows which release ran.
std::string version_text();

// The process entry: the update helper and recovery modes first, then the application on the
// process's default builder. Answers the process's exit status.
int shell_main(int argc, char** argv);

// Makes the seven registrations on `builder` in their order, builds the configuration on its own
// thread, builds and runs the application; answers the exit status (0 after an ordinary close, 101
// when the configuration, the application or its set-up fails). `make_configuration` stands in for
// the compiled-in configuration in tests.
int run_shell(platform::AppBuilder& builder, std::vector<std::string> args = {},
              std::function<config::ShellConfiguration()> make_configuration = nullptr);

// The run-event callback: stops every Tournament Wi-Fi advertisement at the exit event.
void on_run_event(const platform::AppHandle& app, platform::RunEvent event);

}  // namespace varnock::app
