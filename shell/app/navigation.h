#pragma once
#include <string>

#include "platform/app_framework.h"

namespace varnock::app {

// Navigation hook of every shell window: true lets the navigation proceed.
bool check_navigation(const std::string& url);
// New-window hook.
platform::NewWindowAction handle_new_window(const platform::AppHandle& app, const std::string& url,
                                            const platform::WindowFeatures& features);

}  // namespace varnock::app
