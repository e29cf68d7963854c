#pragma once
// Runs a check as a user without privileges. CI runs as root, which may write any file and enter
// any folder, so there a forked child becomes "nobody" first; any other user runs the check here.
//
//   give_to_unprivileged(dir);                       // a folder that user may write
//   EXPECT_EQ(run_unprivileged([&] { ...; return std::string(failure or ""); }), "");
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace varnock::testing {

inline constexpr uid_t kNobody = 65534;

inline void give_to_unprivileged(const std::filesystem::path& path) {
  if (::geteuid() == 0) (void)!::chown(path.c_str(), kNobody, kNobody);
}

// `check` answers "" when it passed, else what went wrong; the answer comes back unchanged.
inline std::string run_unprivileged(const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe to the unprivileged child";
  const pid_t pid = ::fork();
  if (pid < 0) return "the unprivileged child could not be started";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) out = "could not become nobody";
    else out = check();
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the unprivileged child ended abnormally: " + out;
  return out;
}

}  // namespace varnock::testing
