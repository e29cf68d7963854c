#pragma once
// Runs the calling thread in a named network namespace (/run/netns/NAME, as `ip netns` makes them)
// while the scope lives. Sockets made meanwhile stay in that namespace after the scope ends, so a
// test can act as devices of several namespaces at once. Needs CAP_SYS_ADMIN.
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

}  // namespace varnock::testing
