#include "app/single_instance.h"

#include <cstdio>

#include "app/page_events.h"
#include "platform/scheme_registrar.h"

namespace varnock::app {
namespace {

// Restore first, then focus; each failure is ignored and the next request is still made.
void bring_forward(const platform::WindowPtr& window) {
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace

bool has_return_url_argument(const std::vector<std::string>& args) {
  const std::string prefix = std::string(kReturnScheme) + ":";
  for (const auto& arg : args) {
    if (arg.size() < prefix.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < prefix.size() && match; ++i) {
      char c = arg[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == prefix[i];
    }
    if (match) return true;
  }
  return false;
}

void return_to_main_window(const platform::AppHandle& app) {
  auto main = app ? app->window("main") : nullptr;
  if (!main) return;
  bring_forward(main);
  (void)main->eval(return_script());
}

void on_second_instance(const platform::AppHandle& app, std::vector<std::string> args, std::string) {
  if (has_return_url_argument(args)) {
    return_to_main_window(app);
    return;
  }
  auto main = app ? app->window("main") : nullptr;
  if (!main) return;
  bring_forward(main);
}

void register_return_scheme(const std::string& scheme, const std::string& display_name) {
  auto registrar = platform::scheme_registrar();
  if (!registrar) return;
  auto exe = registrar->executable_path();
  if (!exe) return;
  auto written = registrar->register_scheme(scheme, display_name, *exe);
  if (!written) std::fprintf(stderr, "return scheme: could not register %s\n", written.error().c_str());
}

}  // namespace varnock::app
