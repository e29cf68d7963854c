#pragma once
// The set-up hook: opens the main window, starts the updater thread and the return-scheme
// registration.
#include <atomic>
#include <optional>

#include "base/result.h"
#include "config/configuration.h"
#include "platform/app_framework.h"

namespace varnock::app {

// Run once when the event loop is ready; an error ends start-up with status 101.
Status setup_app(const platform::AppHandle& app, const config::ShellConfiguration& config);

// The window spec the framework builds for a window entry of the configuration.
platform::WindowSpec window_spec_for(const config::WindowSettings& settings);

// The native handle (a GtkWindow* here) of the window "main", or none.
std::optional<void*> main_window(const platform::AppHandle& app);

// Set once, when the updater thread is about to start; never reset.
std::atomic<bool>& updater_started_flag();

}  // namespace varnock::app
