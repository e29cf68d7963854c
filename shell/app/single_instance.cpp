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

// A path may hold any byte but "/" and NUL: a line break in one must not start a line of its own.
std::string one_line(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    out += escaped;
  }
  return out;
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
  if (auto refused = registrar->program_refusal(*exe)) {
    // What an earlier start registered for this same program would still run it, whoever has since
    // replaced it.
    const Result<bool> withdrawn = registrar->withdraw_scheme(scheme, *exe);
    std::string line = *refused;
    if (!withdrawn) line += "; its earlier registration could not be withdrawn: " + withdrawn.error();
    else if (*withdrawn) line += "; its earlier registration was withdrawn";
    std::fprintf(stderr, "return scheme: %s\n", one_line(line).c_str());
    return;
  }
  auto written = registrar->register_scheme(scheme, display_name, *exe);
  if (!written) std::fprintf(stderr, "return scheme: could not register %s\n", one_line(written.error()).c_str());
}

}  // namespace varnock::app
