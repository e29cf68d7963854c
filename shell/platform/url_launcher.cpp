/*
 * Holds the installed URL launcher under a mutex; url_launcher() returns a shared copy, null until
 * set_url_launcher has stored one.
 */
#include "platform/url_launcher.h"

#include <mutex>

namespace varnock::platform {

namespace {
std::mutex g_mu;
std::shared_ptr<UrlLauncher> g_launcher;
}  // namespace

std::shared_ptr<UrlLauncher> url_launcher() {
  std::lock_guard l(g_mu);
  return g_launcher;
}

void set_url_launcher(std::shared_ptr<UrlLauncher> launcher) {
  std::lock_guard l(g_mu);
  g_launcher = std::move(launcher);
}

}  // namespace varnock::platform
