#pragma once
#include <string>
#include <vector>

#include "platform/app_framework.h"

namespace varnock::app {

// Called in the running instance when the program is started again.
void on_second_instance(const platform::AppHandle& app, std::vector<std::string> args, std::string cwd);
// Registers the return scheme for the current user; writes its own failure line.
void register_return_scheme(const std::string& scheme, const std::string& display_name);

}  // namespace varnock::app
