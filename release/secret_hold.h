#pragma once
// While the passphrase or the key is in this process's memory, nothing may copy it out: no core
// dump, and no other process of the user may trace the process or read its memory (a process that
// is not dumpable has a /proc folder that only root may read and cannot be attached to). Programs
// started meanwhile (the build) get their dumpable flag back when they exec, and none of our memory
// or descriptors; they keep the core limit of 0.
#include <sys/resource.h>

#include <optional>
#include <string>

namespace varnock::release {

class SecretHold {
 public:
  SecretHold();
  ~SecretHold();  // restores what it changed
  SecretHold(const SecretHold&) = delete;
  SecretHold& operator=(const SecretHold&) = delete;

  // Why the process could not be closed off, when it could not (the command runs on and says so).
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  int dumpable_ = -1;
  std::optional<rlimit> core_;
  std::optional<std::string> problem_;
};

}  // namespace varnock::release
