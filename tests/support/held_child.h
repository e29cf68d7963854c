#pragma once
// A child process that sets something up (connections, say), reports on a pipe, and holds it until
// the parent closes the hold pipe or ends it. Flood tests use it to put the flooding side in a
// process of its own, so the listener's memory and descriptors are measured alone.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnock::testing {

class HeldChild {
 public:
  // Forks; the child runs `body(report_fd, hold_fd)` and then `_exit(0)`s. The parent has threads,
  // so `body` may only make async-signal-safe calls (or exec).
  template <typename Body>
  explicit HeldChild(Body&& body) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      body(report[1], hold[0]);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    if (pid_ < 0) {
      ::close(report[0]);
      ::close(hold[1]);
      return;
    }
    report_ = report[0];
    hold_ = hold[1];
  }
  ~HeldChild() { end(); }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;

  int report_fd() const { return report_; }
  // The child sees its hold pipe close, lets go of what it holds and ends; awaited.
  void end() {
    if (hold_ >= 0) ::close(hold_);
    if (report_ >= 0) ::close(report_);
    hold_ = report_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // In the child: blocks until the parent closes the hold pipe.
  static void hold_until_released(int hold_fd) {
    char c;
    while (::read(hold_fd, &c, 1) > 0) {
    }
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1, hold_ = -1;
};

}  // namespace varnock::testing
