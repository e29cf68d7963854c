#include "release/secret_hold.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

namespace varnock::release {

SecretHold::SecretHold() {
  dumpable_ = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    problem_ = std::string("the process cannot be kept from core dumps and tracing (") + std::strerror(errno) + ")";
  }
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    rlimit none = core;
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_CORE, &none) == 0) core_ = core;
  }
}

SecretHold::~SecretHold() {
  if (core_) ::setrlimit(RLIMIT_CORE, &*core_);
  if (dumpable_ > 0) ::prctl(PR_SET_DUMPABLE, dumpable_, 0, 0, 0);
}

}  // namespace varnock::release
