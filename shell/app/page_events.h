#pragma once
// Events the shell dispatches into a window's page by running a short script there. Running a script
// is fire-and-forget: a failure is dropped and nothing is retried.
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/app_framework.h"

namespace varnock::app {

// Sets data-window-active, then dispatches "varnock-shell-window-active" with {active}.
std::string window_active_script(bool active);
// Dispatches "varnock-shell-menu" with the item id as its detail.
std::string menu_choice_script(std::string_view item_id);
// Dispatches "varnock-shell-return" without detail.
std::string return_script();
using varnock::json_string_literal;

void handle_window_focus(const platform::AppHandle& app, const platform::WindowPtr& window, bool focused);
void handle_page_loaded(const platform::AppHandle& app, const platform::WindowPtr& window,
                        platform::PageLoadStage stage, const std::string& url);
void handle_menu_choice(const platform::AppHandle& app, const std::string& item_id);

}  // namespace varnock::app
