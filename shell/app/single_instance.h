#pragma once
// The running instance's side of a second start, and the return scheme that brings the organizer
// back from a web page ("varnock://return/#/route").
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_framework.h"

namespace varnock::app {

inline constexpr std::string_view kReturnScheme = "varnock";
inline constexpr std::string_view kReturnSchemeDisplayName = "Varnock";

// Called on the event-loop thread of the running instance when the program is started again.
void on_second_instance(const platform::AppHandle& app, std::vector<std::string> args, std::string cwd);
// True when an argument (the program path included) begins with "varnock:" in any ASCII case.
bool has_return_url_argument(const std::vector<std::string>& args);
// Restores and focuses "main" and dispatches "varnock-shell-return" in its page.
void return_to_main_window(const platform::AppHandle& app);
// Registers the return scheme for the current user; body of the registration thread. A program the
// registrar refuses gets no registration and the line "return scheme: <why>"; a failed write gives
// "return scheme: could not register <key>: <reason>". Control characters are written as \xNN.
void register_return_scheme(const std::string& scheme, const std::string& display_name);

}  // namespace varnock::app
