#include "support/desktop_user.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "base/path_trust.h"
#include "support/waits.h"

namespace varnock::testing {
namespace {

#if defined(__x86_64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_AARCH64;
#endif

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Result<DesktopUser> read_user(uid_t uid, bool other) {
  struct passwd* pw = ::getpwuid(uid);
  if (!pw) return fail("no account for uid " + std::to_string(uid));
  DesktopUser u;
  u.name = pw->pw_name;
  u.uid = pw->pw_uid;
  u.gid = pw->pw_gid;
  u.other = other;
  int count = 64;
  u.groups.resize(static_cast<std::size_t>(count));
  if (::getgrouplist(u.name.c_str(), u.gid, u.groups.data(), &count) < 0) {
    u.groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(u.name.c_str(), u.gid, u.groups.data(), &count);
  }
  u.groups.resize(static_cast<std::size_t>(count));
  return u;
}

// Takes `how` on the lock file at `path` (made if missing), waiting as long as a busy machine needs;
// the descriptor, or -1. Not inherited: a program a test started and left running holds no lock.
int take_lock(const char* path, int how) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::flock(fd, how | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (::flock(fd, how | LOCK_NB) == 0) return fd;
  ::close(fd);
  return -1;
}

// Held shared for the life of the test program, as scripts/test holds it for its run: the last run
// to end removes the account and the homes' folder, and only once nobody holds this.
bool holds_shared_test_lock() {
  static const int fd = take_lock(kDesktopUserLock, LOCK_SH);
  return fd >= 0;
}

}  // namespace

Result<DesktopUser> desktop_user() {
  if (::geteuid() != 0) return read_user(::geteuid(), false);
  if (!holds_shared_test_lock()) return fail(std::string("no shared lock on ") + kDesktopUserLock);
  // Tests run side by side: one makes the user while the others wait for it (useradd refuses to
  // run while another holds the account files).
  const int lock = take_lock(kDesktopUserMakeLock, LOCK_EX);
  if (lock < 0) return fail(std::string("no lock on ") + kDesktopUserMakeLock + " for making varnock-ci");
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  if (!::getpwnam(kDesktopUserName)) {
    // A new desktop user: its own group of the same name, no home of its own (each test lays one out).
    const std::string cmd = std::string("useradd --user-group --no-create-home --home-dir /nonexistent --shell "
                                        "/usr/sbin/nologin ") + shell_quoted(kDesktopUserName) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 && !::getpwnam(kDesktopUserName)) return fail("useradd varnock-ci failed");
  }
  struct passwd* pw = ::getpwnam(kDesktopUserName);
  if (!pw) return fail("no varnock-ci account");
  return read_user(pw->pw_uid, true);
}

void DesktopUser::hand_over(const std::filesystem::path& path) const {
  if (!other) return;
  std::error_code ec;
  (void)!::lchown(path.c_str(), uid, gid);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec))
    (void)!::lchown(it->path().c_str(), uid, gid);
}

void DesktopUser::lay_out_home(const std::filesystem::path& home, const std::filesystem::path& runtime) const {
  for (const auto& p : {home / ".local" / "share", home / ".config", home / ".cache", runtime})
    std::filesystem::create_directories(p);
  ::chmod(home.c_str(), 0750);
  for (const auto& p : {home / ".local", home / ".local" / "share", home / ".config", home / ".cache"})
    ::chmod(p.c_str(), 0775);
  ::chmod(runtime.c_str(), 0700);
  hand_over(home);
  hand_over(runtime);
}

pid_t DesktopUser::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                         int err_fd, const Confinement& confine) const {
  // faccessat2 answered with EPERM on this architecture, every other call let through.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_faccessat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog refuse_faccessat2{static_cast<unsigned short>(std::size(filter)), filter};
  const char* read_only = confine.read_only.empty() ? nullptr : confine.read_only.c_str();
  std::vector<const char*> hidden;
  for (const auto& h : confine.hidden) hidden.push_back(h.c_str());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(devnull);
    return pid;
  }
  // The child of a threaded process: only async-signal-safe calls from here on.
  ::dup2(devnull, 0);
  ::dup2(out_fd >= 0 ? out_fd : devnull, 1);
  ::dup2(err_fd >= 0 ? err_fd : devnull, 2);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  if (read_only && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount(read_only, read_only, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                    ::mount(nullptr, read_only, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0))
    ::_exit(125);
  if (!hidden.empty() && !read_only &&
      (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
    ::_exit(125);
  for (const char* h : hidden)
    if (::mount("varnock-hidden", h, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0555") != 0)
      ::_exit(125);
  if (other && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
  ::umask(kDesktopUmask);
  if (confine.faccessat2_refused && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                                     ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &refuse_faccessat2) != 0))
    ::_exit(125);
  ::execve(a[0], a.data(), e.data());
  ::_exit(127);
}

int DesktopUser::run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::filesystem::path& output, std::chrono::milliseconds limit) const {
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = spawn(argv, env, out, out);
  if (out >= 0) ::close(out);
  if (pid < 0) return -1;
  return wait_for_exit(pid, limit);
}

Status UserSessionBus::start(const DesktopUser& user, const std::filesystem::path& runtime,
                             const std::vector<std::string>& env) {
  stop();
  address_ = "unix:path=" + (runtime / "bus").string();
  pid_ = user.spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, env,
                    -1, -1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(runtime / "bus")) {
    if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return fail("the session bus ended before its socket was at " + address_);
    }
    if (std::chrono::steady_clock::now() >= end) {
      stop();
      return fail("no session bus at " + address_ + " within 120 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

void UserSessionBus::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Result<std::filesystem::path> make_home_base(const std::filesystem::path& parent, const std::string& prefix) {
  // As root the homes go to a folder of root's own that every user can pass through: the checkout may
  // lie below a shared folder (a clone in /tmp) or one the desktop user cannot enter. Anyone else
  // is the desktop user: below the build tree, or, when that lies where others may write (a clone in
  // /tmp), in the user's own cache folder.
  std::vector<std::filesystem::path> places{parent};
  if (::geteuid() == 0) {
    places = {"/var/lib/varnock-test-homes"};
    if (!holds_shared_test_lock()) return fail(std::string("no shared lock on ") + kDesktopUserLock);
    if (::mkdir(places[0].c_str(), 0755) != 0 && errno != EEXIST) return fail("cannot make " + places[0].string());
  } else if (const char* home = ::getenv("HOME"); home && *home == '/') {
    const char* cache = ::getenv("XDG_CACHE_HOME");
    places.push_back(std::filesystem::path(cache && *cache == '/' ? cache : std::string(home) + "/.cache") /
                     "varnock-test-homes");
  }
  std::string unfit;
  for (const auto& where : places) {
    std::error_code ec;
    if (where != parent) std::filesystem::create_directories(where, ec);
    if (auto unsafe = find_unsafe_path(where, process_path_trust(), StickyFolders::are_open_to_others)) {
      unfit += (unfit.empty() ? "" : "; ") + where.string() + ": " + unsafe->text();
      continue;
    }
    std::string pattern = (where / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return fail("cannot make a folder below " + where.string());
    ::chmod(pattern.c_str(), 0755);  // the user reaches its home through it
    return std::filesystem::path(pattern);
  }
  return fail("no place for homes: " + unfit);
}

}  // namespace varnock::testing
