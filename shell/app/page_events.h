#pragma once
#include <string>

#include "platform/app_framework.h"

namespace varnock::app {

void handle_window_focus(const platform::AppHandle& app, const platform::WindowPtr& window, bool focused);
void handle_page_loaded(const platform::AppHandle& app, const platform::WindowPtr& window,
                        platform::PageLoadStage stage, const std::string& url);
void handle_menu_choice(const platform::AppHandle& app, const std::string& item_id);

}  // namespace varnock::app
