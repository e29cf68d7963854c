#include "platform/linux/gio_url_launcher.h"

#include <gio/gio.h>

namespace varnock::platform::linux_impl {
namespace {

void launched(GObject*, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  // Nothing is reported and nothing retried: the navigation was cancelled either way.
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) g_clear_error(&error);
}

}  // namespace


Status GioUrlLauncher::open(const std::string& url) {
  if (url.find('\0') != std::string::npos) return fail("the address holds a NUL byte");
  // Asynchronous: the hooks that call this run inside the webview's event handling and must not wait.
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, launched, nullptr);
  return {};
}

}  // namespace varnock::platform::linux_impl
