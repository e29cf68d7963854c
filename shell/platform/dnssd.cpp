/*
 * Keeps the process-wide publisher in a mutex-guarded shared pointer, null until
 * set_dnssd_publisher runs; each fetch returns the caller's own reference.
 */
#include "platform/dnssd.h"

#include <mutex>

namespace varnock::platform {

namespace {
std::mutex g_mu;
std::shared_ptr<DnsSdPublisher> g_publisher;
}  // namespace

std::shared_ptr<DnsSdPublisher> dnssd_publisher() {
  std::lock_guard l(g_mu);
  return g_publisher;
}

void set_dnssd_publisher(std::shared_ptr<DnsSdPublisher> publisher) {
  std::lock_guard l(g_mu);
  g_publisher = std::move(publisher);
}

}  // namespace varnock::platform
