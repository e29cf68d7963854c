#pragma once
// Runs a check as a user without privileges. CI runs as root, which may write any file and enter
// any folder, so there a forked child becomes "nobody" first; any other user runs the check here.
//
//   give_to_unprivileged(dir);                       // a folder that user may write
//   EXPECT_EQ(run_unprivileged([&] { ...; return std::string(failure or ""); }), "");
//   run_as(user.uid, user.gid, user.groups, 002, check);   // a given account, e.g. the desktop user
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/path_trust.h"

namespace varnock::testing {

inline constexpr uid_t kNobody = 65534;

inline void give_to_unprivileged(const std::filesystem::path& path) {
  if (::geteuid() == 0) (void)!::chown(path.c_str(), kNobody, kNobody);
}

// Runs `check` in a forked child that has become `uid` and `gid` with the supplementary `groups`
// (none when empty) and, when given, the umask `mask`; root only. `check` answers "" when it passed,
// else what went wrong; the answer comes back unchanged.
inline std::string run_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, std::optional<mode_t> mask,
                          const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe to the unprivileged child";
  const pid_t pid = ::fork();
  if (pid < 0) return "the unprivileged child could not be started";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(groups.size(), groups.empty() ? nullptr : groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0)
      out = "could not become uid " + std::to_string(uid);
    else {
      if (mask) ::umask(*mask);
      // What the parent read about its own user is not this user's.
      refresh_path_trust();
      out = check();
    }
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

// `check` answers "" when it passed, else what went wrong; the answer comes back unchanged.
inline std::string run_unprivileged(const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();
  return run_as(kNobody, kNobody, {}, std::nullopt, check);
}

}  // namespace varnock::testing
