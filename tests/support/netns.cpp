#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace varnock::testing {

NetnsScope::NetnsScope(const std::string& name) {
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (saved_ >= 0 && target >= 0) entered_ = ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

NetnsScope::~NetnsScope() {
  // A thread left in another namespace would make every later socket of it there: never go on so.
  if (entered_ && ::setns(saved_, CLONE_NEWNET) != 0) std::abort();
  if (saved_ >= 0) ::close(saved_);
}

}  // namespace varnock::testing
