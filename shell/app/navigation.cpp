#include "app/navigation.h"

#include <memory>

#include "app/shell_info.h"
#include "base/thread.h"
#include "config/configuration.h"
#include "platform/url_launcher.h"
#include "updater/update_answer.h"

namespace varnock::app {
namespace {

std::atomic<std::uint32_t> g_display_counter{0};

std::optional<Url> parse_address(const std::string& url) {
  // WebKit reports a window requested without an address as the empty text.
  return Url::parse(url.empty() ? std::string("about:blank") : url);
}

}  // namespace

bool is_app_url(const Url& url) {
  if (url.scheme() == kAppScheme) return true;
  return url.scheme() == "about";
}

bool is_app_document(std::string_view url) {
  auto parsed = Url::parse(std::string(url));
  return parsed && parsed->scheme() == kAppScheme && parsed->host() == std::optional<std::string>(kAppHost) &&
         !parsed->port() && parsed->username().empty() && parsed->password().empty();
}

void open_external_url(const Url& url) {
  if (url.scheme() != "https" && url.scheme() != "mailto") return;
  if (auto launcher = platform::url_launcher()) (void)launcher->open(url.href());
}

bool intercept_update_navigation(const Url& url) {
  if (url.host() != std::optional<std::string>(updater::kUpdateHost)) return false;
  updater::UpdateAnswerSlot::instance().with_round([&](updater::OpenRound* round) {
    if (!round) return;
    if (auto answer = updater::parse_update_navigation(url, round->nonce)) round->sender.send(std::move(*answer));
  });
  return true;
}

bool check_navigation(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed) return false;  // nothing unreadable is let through
  if (intercept_update_navigation(*parsed)) return false;
  if (is_app_url(*parsed)) return true;
  open_external_url(*parsed);
  return false;
}

platform::NewWindowAction handle_new_window(const platform::AppHandle& app, const std::string& url,
                                            const platform::WindowFeatures&) {
  auto parsed = parse_address(url);
  if (!parsed) return platform::NewWindowAction::Deny;
  if (is_app_url(*parsed)) {
    // The requested address loads unchanged; an empty request shows an empty document.
    std::string address = url.empty() ? std::string("about:blank") : url;
    spawn_detached("", [app, address] { open_display_window(app, address); });
  } else {
    open_external_url(*parsed);
  }
  return platform::NewWindowAction::Deny;
}

platform::NewWindowHook new_window_hook(const platform::AppHandle& app) {
  std::weak_ptr<platform::App> weak = app;
  return [weak](const std::string& url, const platform::WindowFeatures& features) {
    auto strong = weak.lock();
    if (!strong) return platform::NewWindowAction::Deny;
    return handle_new_window(strong, url, features);
  };
}

platform::WindowSpec display_window_spec(std::uint32_t number, std::string url, const platform::AppHandle& app) {
  platform::WindowSpec spec;
  spec.label = std::string(kDisplayLabelPrefix) + std::to_string(number);
  spec.init_scripts = {shell_init_script(spec.label)};
  spec.url = std::move(url);
  spec.title = std::string(config::kProductName);
  spec.width = kDisplayWidth;
  spec.height = kDisplayHeight;
  spec.min_width = kDisplayMinWidth;
  spec.min_height = kDisplayMinHeight;
  spec.on_navigation = check_navigation;
  // A display window's page must not open windows of its own either.
  spec.on_new_window = new_window_hook(app);
  return spec;
}

void open_display_window(platform::AppHandle app, std::string url) {
  const std::uint32_t number = g_display_counter.fetch_add(1) + 1;
  if (!app) return;
  (void)app->create_window(display_window_spec(number, std::move(url), app));
}

std::uint32_t display_windows_started() { return g_display_counter.load(); }

}  // namespace varnock::app
