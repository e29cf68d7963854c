#include "app/page_events.h"

namespace varnock::app {

// Least bodies until the page events land.
void handle_window_focus(const platform::AppHandle&, const platform::WindowPtr&, bool) {}
void handle_page_loaded(const platform::AppHandle&, const platform::WindowPtr&, platform::PageLoadStage,
                        const std::string&) {}
void handle_menu_choice(const platform::AppHandle&, const std::string&) {}

}  // namespace varnock::app
