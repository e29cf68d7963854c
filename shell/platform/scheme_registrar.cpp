/*
 * Keeps the process-wide SchemeRegistrar under a mutex; the getter returns a shared_ptr copy, null
 * until set_scheme_registrar installs one.
 */
#include "platform/scheme_registrar.h"

#include <mutex>

namespace varnock::platform {

namespace {
std::mutex g_mu;
std::shared_ptr<SchemeRegistrar> g_registrar;
}  // namespace

std::shared_ptr<SchemeRegistrar> scheme_registrar() {
  std::lock_guard l(g_mu);
  return g_registrar;
}

void set_scheme_registrar(std::shared_ptr<SchemeRegistrar> registrar) {
  std::lock_guard l(g_mu);
  g_registrar = std::move(registrar);
}

}  // namespace varnock::platform
