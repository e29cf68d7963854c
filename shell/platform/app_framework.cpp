/*
 * Keeps one process-wide AppBuilder factory behind a mutex so it can be set and called from any
 * thread.
 */
#include "platform/app_framework.h"

#include <mutex>

namespace varnock::platform {
namespace {
std::mutex g_mu;
std::function<std::unique_ptr<AppBuilder>()>& factory() {
  static std::function<std::unique_ptr<AppBuilder>()> f;
  return f;
}
}  // namespace

void set_default_app_builder(std::function<std::unique_ptr<AppBuilder>()> make) {
  std::lock_guard l(g_mu);
  factory() = std::move(make);
}

std::unique_ptr<AppBuilder> default_app_builder() {
  std::lock_guard l(g_mu);
  // Null when no factory is set; the factory runs under the mutex.
  return factory() ? factory()() : nullptr;
}

}  // namespace varnock::platform
