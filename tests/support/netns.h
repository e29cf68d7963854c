#pragma once
// Runs the calling thread in a named network namespace (/run/netns/NAME, as `ip netns` makes them)
// while the scope lives. Sockets made meanwhile stay in that namespace after the scope ends, so a
// test can act as devices of several namespaces at once. Needs CAP_SYS_ADMIN.
#include <cstdint>
#include <string>

namespace varnock::testing {

class NetnsScope {
 public:
  explicit NetnsScope(const std::string& name);
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;
  bool entered() const { return entered_; }

 private:
  int saved_ = -1;
  bool entered_ = false;
};

// Sends one ICMPv6 router advertisement out of `interface` of this thread's namespace to all nodes
// of its link (ff02::1), from the interface's link-local address, announcing a default router for
// `lifetime_seconds` (0 withdraws it) and nothing else. False when it could not be sent (no such
// interface, or its link-local address is still tentative).
bool send_router_advertisement(const std::string& interface, std::uint16_t lifetime_seconds);

}  // namespace varnock::testing
