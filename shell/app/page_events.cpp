#include "app/page_events.h"

namespace varnock::app {

std::string window_active_script(bool active) {
  const char* b = active ? "true" : "false";
  return std::string("document.documentElement.dataset.windowActive='") + b +
         "';dispatchEvent(new CustomEvent('varnock-shell-window-active',{detail:{active:" + b + "}}))";
}

std::string menu_choice_script(std::string_view item_id) {
  return "dispatchEvent(new CustomEvent('varnock-shell-menu', {detail:" + json_string_literal(item_id) + "}))";
}

std::string return_script() { return "dispatchEvent(new CustomEvent('varnock-shell-return'))"; }

void handle_window_focus(const platform::AppHandle& app, const platform::WindowPtr& window, bool focused) {
  if (!app || !window) return;
  auto target = app->window(window->label());
  if (!target) return;
  (void)target->eval(window_active_script(focused));
}

void handle_page_loaded(const platform::AppHandle&, const platform::WindowPtr& window,
                        platform::PageLoadStage stage, const std::string&) {
  if (stage != platform::PageLoadStage::Finished || !window) return;
  // A window that cannot say counts as active: the page then keeps working as in the foreground.
  auto focused = window->is_focused();
  (void)window->eval(window_active_script(focused ? *focused : true));
}

void handle_menu_choice(const platform::AppHandle& app, const std::string& item_id) {
  if (!app) return;
  platform::WindowPtr target;
  for (const auto& w : app->windows()) {
    auto focused = w->is_focused();
    if (focused && *focused) {
      target = w;
      break;
    }
  }
  if (!target) target = app->window("main");
  if (!target) return;
  (void)target->eval(menu_choice_script(item_id));
}

}  // namespace varnock::app
