#pragma once
// The user an end-to-end test runs the program as, the way a desktop gives it: a user with a
// private group and umask 002. Run as root (CI), the test makes such a user ("varnock-ci", with
// `useradd --user-group`) and runs the program as that user; run by anyone else, it is the test's
// own user. The account stays until a scripts/test run ends while no test and no other run uses it.
//
//   auto user = desktop_user();                     // fails only when root cannot make the user
//   user->hand_over(home);                          // the tree belongs to the user and its group
//   pid_t pid = user->spawn({program, ...}, env, out_fd, err_fd);
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace varnock::testing {

inline constexpr const char* kDesktopUserName = "varnock-ci";
// Who uses the account holds this shared (each test program that asked for the user, for its life;
// scripts/test, for its run); the remover takes it exclusive. In /run: root's alone, gone at boot.
inline constexpr const char* kDesktopUserLock = "/run/varnock-ci.lock";
// Held exclusive while the account is made.
inline constexpr const char* kDesktopUserMakeLock = "/run/varnock-ci.make.lock";
inline constexpr mode_t kDesktopUmask = 002;

// What a program is started inside, as a container or the machine's mounts may give it (root only).
struct Confinement {
  std::filesystem::path read_only;  // when set: read-only to the program alone (a mount namespace of its own)
  bool faccessat2_refused = false;  // a system-call filter answers faccessat2 with EPERM, as some containers'
  // Folders the program sees empty and read-only (each covered by a tmpfs in a mount namespace of its
  // own): what it must never reach. None may lie inside another.
  std::vector<std::filesystem::path> hidden{};
};

struct DesktopUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;               // the user's private group
  std::vector<gid_t> groups;   // every group the user is in
  bool other = false;          // a user other than the test's own

  // Gives `path` and everything below it to the user and its group (root only; else nothing to do).
  void hand_over(const std::filesystem::path& path) const;
  // A new desktop user's home and runtime folder, handed over: the home 0750, .local/share, .config
  // and .cache below it as umask 002 makes them (0775), the runtime folder 0700.
  void lay_out_home(const std::filesystem::path& home, const std::filesystem::path& runtime) const;
  // Starts `argv` (a path, not looked up) as this user with umask 002, the environment exactly
  // `env`, standard input on /dev/null and output and error on the given descriptors (-1: /dev/null).
  // `confine` applies to the program and everything it starts.
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int err_fd,
              const Confinement& confine = {}) const;
  // spawn, then waits for the end within `limit`; the exit status, or -1 (killed at the limit).
  int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& output,
          std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
};

Result<DesktopUser> desktop_user();

// The user's own session message bus, its socket at <runtime>/bus, as a desktop session has it.
// Stopped by stop() or at the end.
class UserSessionBus {
 public:
  UserSessionBus() = default;
  UserSessionBus(const UserSessionBus&) = delete;
  UserSessionBus& operator=(const UserSessionBus&) = delete;
  ~UserSessionBus() { stop(); }
  // Starts the daemon as `user` with `env` and waits, as long as a busy machine needs, for its socket.
  Status start(const DesktopUser& user, const std::filesystem::path& runtime, const std::vector<std::string>& env);
  const std::string& address() const { return address_; }
  void stop();

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A new folder (0755) to lay out homes in, as a desktop's /home: nothing above it that another
// account may write, sticky folders such as /tmp and /var/tmp included, so a program kept there is
// one nobody else can replace (the program registers its "varnock:" links only from such a place).
// As root it lies in /var/lib/varnock-test-homes, which every user can pass through; otherwise
// below `parent` (the build tree), or when that is unfit (a clone in /tmp) in
// ~/.cache/varnock-test-homes; a failure names the folder that makes each place unfit.
Result<std::filesystem::path> make_home_base(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace varnock::testing
