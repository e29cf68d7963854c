/*
 * Keeps the process-wide store in a mutex-guarded shared pointer; each fetch returns its own
 * reference, so a caller's store outlives a later replacement.
 */
#include "platform/credential_store.h"

#include <mutex>

namespace varnock::platform {

namespace {
std::mutex g_mu;
std::shared_ptr<CredentialStore> g_store;
}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard l(g_mu);
  return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard l(g_mu);
  g_store = std::move(store);
}

}  // namespace varnock::platform
