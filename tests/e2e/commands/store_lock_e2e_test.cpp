// The session store's lock in the homes desktop users have: the real store (the session probe) on a
// real keyring of the user's own session bus, run as the desktop user (varnock-ci, umask 002) whose
// home the account database names. The database is a copy of the machine's own, with the user's line
// pointing at the test's home, served to the user's programs by nss_wrapper (its account and group
// files are the test's own, so an account added or removed on the machine meanwhile changes nothing
// the store sees), and the store finds the home as it finds any user's: getpwuid_r. The user's
// runtime folder is the run's own too: a folder of the test's bound over /run/user in a mount
// namespace of the run's own, so runs side by side (the desktop user is shared) never see each
// other's. Root only: it becomes other accounts.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/digest.h"
#include "support/desktop_user.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnock::testing::DesktopUser;

constexpr uid_t kOther = 65534;  // nobody: another account of the machine
constexpr const char* kUnguarded = "Varnock: the session store works without its lock between processes (";
constexpr const char* kSession = "{\"access_token\":\"t\\u00e9\"}";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The README's command that removes the signed-in session from the keyring (an indented line).
std::string readme_clear_line() {
  std::istringstream lines(read_text(VARNOCK_SOURCE_DIR "/README.md"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("    secret-tool clear ", 0) == 0) return line.substr(4);
  return {};
}

// Waits for `pid` until `limit`, then kills it; its exit status, or -1.
int wait_for(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// A process of `uid` holding a whole-file POSIX lock (l_start 0, l_len 0) of `type` on every
// regular file it can open below `folder`, until it is released or ends.
class Holder {
 public:
  Holder(uid_t uid, gid_t gid, const fs::path& folder, short type) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      std::vector<int> held;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec)) {
        const int fd = ::open(it->path().c_str(), (type == F_RDLCK ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK);
        struct flock all {};
        all.l_type = type;
        all.l_whence = SEEK_SET;
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fcntl(fd, F_SETLK, &all) == 0) held.push_back(fd);
      }
      const std::string count = std::to_string(held.size()) + "\n";
      (void)!::write(report[1], count.data(), count.size());
      char c;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    release_ = hold[1];
    char buf[32] = {};
    const ssize_t n = ::read(report[0], buf, sizeof buf - 1);
    ::close(report[0]);
    if (n > 0) files_ = std::stoi(buf);
  }
  ~Holder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) wait_for(pid_, 30s);
  }
  int files() const { return files_; }  // -1: it did not start

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int files_ = -1;
};

// Whether only the user can open the file: its owner, mode bits and access list.
std::string why_not_private(const fs::path& file, uid_t user) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return file.string() + " is missing";
  if (!S_ISREG(st.st_mode) || st.st_uid != user) return file.string() + " is not a file of the user";
  if (st.st_mode & 077) {
    std::ostringstream mode;
    mode << std::oct << (st.st_mode & 0777);
    return file.string() + " has mode " + mode.str();
  }
  if (::lgetxattr(file.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return file.string() + " has an access list";
  return {};
}

class StoreLockHomes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "becomes other accounts and binds the account list: root only";
    if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0 || ::access("/usr/bin/setfacl", X_OK) != 0)
      GTEST_SKIP() << "needs gnome-keyring-daemon and setfacl";
    auto u = varnock::testing::desktop_user();
    ASSERT_TRUE(u.ok()) << u.error();
    user = *u;
    auto b = varnock::testing::make_home_base(VARNOCK_BINARY_DIR, "varnock-e2e-store-lock");
    ASSERT_TRUE(b.ok()) << b.error();
    base = *b;
    // A build tree may be private to its owner: the user runs a copy.
    probe = base / "probe";
    fs::copy_file(VARNOCK_SESSION_PROBE, probe);
    ::chmod(probe.c_str(), 0755);
    runtime_root = base / "run-user";
    fs::create_directory(runtime_root);
    ::chmod(runtime_root.c_str(), 0755);
    runtime = runtime_root / std::to_string(user.uid);
  }
  void TearDown() override {
    std::error_code ec;
    if (!base.empty()) fs::remove_all(base, ec);
  }

  // The user's runtime folder as a log-in makes it (seen as /run/user/<uid> by the probe); none at
  // the start of a test.
  void make_runtime(bool present) {
    std::error_code ec;
    fs::remove_all(runtime, ec);
    if (!present) return;
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ASSERT_EQ(::chown(runtime.c_str(), user.uid, user.gid), 0);
  }

  // A new home "home-<n>" as a desktop makes it, its keyring's files beside it.
  fs::path new_home() {
    const fs::path where = base / ("home-" + std::to_string(homes++));
    fs::create_directories(where / "keyring" / "data");
    fs::create_directories(where / "keyring" / "run");
    ::chmod((where / "keyring" / "run").c_str(), 0700);
    user.hand_over(where / "keyring");
    const fs::path home = where / "home";
    user.lay_out_home(home, where / "keyring" / "run");
    return home;
  }

  // Runs the probe once per op (in a session of the user's own with its keyring unlocked) as the
  // user whose home the account database names as `home` and whose primary group is `primary`.
  // Answers a line per op: "<op> <ms> <answer>"; each probe's standard error is in err.<n>. Before
  // each op the home the account database names to the user's programs is checked.
  std::vector<std::string> run_ops(const fs::path& home, const std::vector<std::string>& ops,
                                   std::optional<gid_t> primary = std::nullopt) {
    const fs::path keyring = home.parent_path() / "keyring";
    const fs::path out = home.parent_path() / ("out-" + std::to_string(runs++));
    fs::create_directories(out);
    user.hand_over(out);
    const gid_t gid = primary.value_or(user.gid);
    // The account list with the user's line pointing at this home (and group).
    const fs::path passwd = out / "passwd";
    {
      std::istringstream lines(read_text("/etc/passwd"));
      std::ofstream copy(passwd);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind(user.name + ":", 0) == 0) {
          std::vector<std::string> f;
          std::istringstream fields(line);
          for (std::string x; std::getline(fields, x, ':');) f.push_back(x);
          f.resize(7);
          f[3] = std::to_string(gid);
          f[5] = home.string();
          line = f[0];
          for (std::size_t i = 1; i < f.size(); ++i) line += ":" + f[i];
        }
        copy << line << "\n";
      }
    }
    ::chmod(passwd.c_str(), 0644);
    const fs::path group = out / "group";
    fs::copy_file("/etc/group", group);
    ::chmod(group.c_str(), 0644);
    std::string script = R"sh(
      eval "$(printf 'varnock-test\n' | "$TEST_KEYRING")"
      n=0
      for op in $OPS; do
        n=$((n+1))
        getent passwd "$(id -u)" | cut -d: -f6 >"$OUT/home.$n"
        t0=$(date +%s%3N)
        case $op in
          set) a=$(printf '%s' "$SESSION" | "$PROBE" set 2>"$OUT/err.$n");;
          set-3s) a=$(printf '%s' "$SESSION" | "$PROBE" --limit-ms 3000 set 2>"$OUT/err.$n");;
          get3) a=$("$PROBE" --repeat 3 get 2>"$OUT/err.$n");;
          uninstall) "$INSTALL" --uninstall >"$OUT/err.$n" 2>&1; a="status $?";;
          readme-clear) /bin/sh -c "$README_CLEAR" >"$OUT/err.$n" 2>&1; a="status $?";;
          *) a=$("$PROBE" "$op" 2>"$OUT/err.$n");;
        esac
        t1=$(date +%s%3N)
        printf '%s %s %s\n' "$op" "$((t1-t0))" "$(printf '%s' "$a" | tr '\n' '|')" >>"$OUT/lines"
      done
    )sh";
    std::string joined;
    for (const auto& op : ops) joined += (joined.empty() ? "" : " ") + op;
    const std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "PROBE=" + probe.string(),
                                       "SESSION=" + std::string(kSession), "OPS=" + joined, "OUT=" + out.string(),
                                       "INSTALL=" + std::string(VARNOCK_SOURCE_DIR) + "/scripts/install",
                                       "TEST_KEYRING=" + std::string(VARNOCK_SOURCE_DIR) + "/scripts/test-keyring",
                                       "README_CLEAR=" + readme_clear_line(),
                                       "XDG_DATA_HOME=" + (keyring / "data").string(),
                                       "XDG_RUNTIME_DIR=" + (keyring / "run").string(),
                                       // The test's account list, whatever happens to /etc/passwd meanwhile.
                                       "LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_PASSWD=" + passwd.string(),
                                       "NSS_WRAPPER_GROUP=" + group.string()};
    const fs::path output = out / "output";
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only this run sees the runtime folders: its own mount namespace.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          (::mkdir("/run/user", 0755) != 0 && errno != EEXIST) ||
          ::mount(runtime_root.c_str(), "/run/user", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(125);
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(user.uid) != 0) ::_exit(126);
      ::umask(varnock::testing::kDesktopUmask);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>("/usr/bin/dbus-run-session"), const_cast<char*>("--"),
                              const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(), nullptr};
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
    const int status = wait_for(pid, std::chrono::seconds(150 * ops.size()));
    // The lines apart from what the bus and the daemons it starts say on the same output.
    std::vector<std::string> lines;
    std::istringstream in(read_text(out / "lines"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (std::size_t n = 1; n <= ops.size(); ++n) {
      const fs::path said = out / ("home." + std::to_string(n));
      if (!fs::exists(said)) continue;  // not reached: the missing line says so
      const std::string seen = read_text(said);
      if (seen != home.string() + "\n")
        ADD_FAILURE() << "op " << n << ": the account database the user's programs read names the home \""
                      << seen.substr(0, seen.find('\n')) << "\", not " << home << " (is libnss_wrapper.so installed?)";
    }
    if (status != 0) lines.push_back("the run ended with " + std::to_string(status) + ": " + read_text(output));
    last_out = out;
    return lines;
  }
  std::string err(int n) const { return read_text(last_out / ("err." + std::to_string(n))); }

  DesktopUser user;
  fs::path base, probe, runtime_root, runtime, last_out;
  int homes = 0, runs = 0;
};

// The answer part of a line "<op> <ms> <answer>".
std::string answer(const std::string& line) {
  const auto a = line.find(' '), b = line.find(' ', a + 1);
  return b == std::string::npos ? line : line.substr(b + 1);
}
long ms(const std::string& line) {
  const auto a = line.find(' ');
  return a == std::string::npos ? -1 : std::atol(line.c_str() + a + 1);
}

// The kinds of home desktop users have, each a row of its own with and without the user's runtime
// folder.
struct HomeKind {
  const char* name;  // the row's name in the test's
  const char* what;
  void (*shape)(const DesktopUser& user, const fs::path& home);
  std::optional<gid_t> primary;  // a primary group the user shares with other accounts
  const char* lock_in_home;      // relative to the home; none: the runtime folder's, when there is one
};
constexpr gid_t kShared = 65534;  // nogroup, the nobody account's primary group too
const HomeKind kHomeKinds[] = {
    {"PlainHome", "a plain home", [](const DesktopUser&, const fs::path&) {}, std::nullopt,
     ".local/state/app.zabrio.varnock.engine"},
    {"StateLinkedToAFolderOfTheUsers", "~/.local/state a link to a folder of the user's",
     [](const DesktopUser& user, const fs::path& h) {
       fs::create_directories(h / "dotfiles" / "state");
       user.hand_over(h / "dotfiles");
       fs::create_directory_symlink(h / "dotfiles" / "state", h / ".local" / "state");
       ::lchown((h / ".local" / "state").c_str(), user.uid, user.gid);
     },
     std::nullopt, "dotfiles/state/app.zabrio.varnock.engine"},
    {"LocalLinked", "~/.local a link",
     [](const DesktopUser& user, const fs::path& h) {
       fs::rename(h / ".local", h / "dotfiles-local");
       fs::create_directory_symlink("dotfiles-local", h / ".local");
       ::lchown((h / ".local").c_str(), user.uid, user.gid);
     },
     std::nullopt, "dotfiles-local/state/app.zabrio.varnock.engine"},
    {"SharedPrimaryGroup", "a primary group shared with other accounts, ~/.local/state 0775",
     [](const DesktopUser& user, const fs::path& h) {
       fs::create_directories(h / ".local" / "state");
       ::chmod((h / ".local" / "state").c_str(), 0775);
       for (auto& p : fs::recursive_directory_iterator(h)) ::lchown(p.path().c_str(), user.uid, kShared);
       ::chown(h.c_str(), user.uid, kShared);
     },
     kShared, nullptr},
    {"HomeInAStickyFolder", "a home in a sticky folder everyone may write (root's, 1777, as /srv/shared/<user>)",
     [](const DesktopUser&, const fs::path& h) {
       ASSERT_EQ(::chown(h.parent_path().c_str(), 0, 0), 0);
       ASSERT_EQ(::chmod(h.parent_path().c_str(), 01777), 0);
     },
     std::nullopt, ".local/state/app.zabrio.varnock.engine"},
    {"LocalRoots", "~/.local root's, 0755",
     [](const DesktopUser&, const fs::path& h) {
       ::chown((h / ".local").c_str(), 0, 0);
       ::chmod((h / ".local").c_str(), 0755);
     },
     std::nullopt, nullptr},
};

void PrintTo(const HomeKind& kind, std::ostream* os) { *os << kind.what; }

class EveryHome : public StoreLockHomes, public ::testing::WithParamInterface<std::tuple<HomeKind, bool>> {};

// In each kind of home, with and without the user's runtime folder: "set" stores the session, "get"
// (three times, in one process) answers it, "clear" removes it. Where the lock can be had it is
// where expected, and another process of the user holding that very file keeps a "set" out; where
// it cannot, each process says why once on standard error and works on. An uninstall removes the
// lock's folder.
TEST_P(EveryHome, KeepsTheSessionAndTheLockIsWhereExpected) {
  const auto& [row, with_runtime] = GetParam();
  SCOPED_TRACE(std::string(row.what) + (with_runtime ? ", runtime folder" : ", no runtime folder"));
  make_runtime(with_runtime);
  const fs::path home = new_home();
  row.shape(user, home);
  if (HasFatalFailure()) return;
  const auto lines = run_ops(home, {"set", "get3", "clear", "get"}, row.primary);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  SCOPED_TRACE(all);
  ASSERT_EQ(lines.size(), 4u);
  const std::string s = std::string(kSession);
  EXPECT_EQ(answer(lines[0]), "service=1|ok null");
  const std::string read_back = "ok " + std::to_string(s.size()) + " " + varnock::to_hex(varnock::sha256(s)) + " ";
  EXPECT_EQ(answer(lines[1]), read_back + "|" + read_back + "|" + read_back) << "the text read back";
  EXPECT_EQ(answer(lines[2]), "service=1|ok null");
  EXPECT_EQ(answer(lines[3]), "service=1|ok null");
  std::optional<fs::path> lock;
  if (row.lock_in_home) lock = home / row.lock_in_home / "session-store.lock";
  else if (with_runtime) lock = runtime / "app.zabrio.varnock.engine" / "session-store.lock";
  for (int n = 1; n <= 4; ++n) {
    const std::string said = err(n);
    EXPECT_EQ(count_of(said, kUnguarded), lock ? 0u : 1u) << "process " << n << ": " << said;
  }
  if (!lock) {
    RecordProperty("unguarded", err(2));
    return;
  }
  EXPECT_EQ(why_not_private(*lock, user.uid), "");
  {
    // Another process of the user holding that very file keeps a "set" out until its limit.
    Holder other_process(user.uid, row.primary.value_or(user.gid), lock->parent_path(), F_WRLCK);
    ASSERT_EQ(other_process.files(), 1);
    const auto held = run_ops(home, {"set-3s"}, row.primary);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(answer(held[0]),
              "service=1|error The secure store did not answer (no answer from the keyring within 3 seconds).");
  }
  // The uninstall takes the lock and its folder away, and leaves the folder above, which is not ours.
  const auto removed = run_ops(home, {"uninstall"}, row.primary);
  EXPECT_EQ(removed, std::vector<std::string>{"uninstall " + std::to_string(ms(removed.at(0))) + " status 0"}) << err(1);
  EXPECT_FALSE(fs::exists(lock->parent_path())) << "left after uninstall";
  EXPECT_TRUE(fs::is_directory(lock->parent_path().parent_path()));
}

INSTANTIATE_TEST_SUITE_P(StoreLockHomes, EveryHome, ::testing::Combine(::testing::ValuesIn(kHomeKinds), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<EveryHome::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "WithRuntimeFolder" : "WithoutRuntimeFolder");
                         });

// The README's word on uninstalling: the signed-in session stays in the keyring, and its command
// removes it (and nothing more needs removing: the next "get" answers no session).
TEST_F(StoreLockHomes, TheSessionOutlivesAnUninstallAndTheReadmesCommandRemovesIt) {
  ASSERT_NE(readme_clear_line(), "") << "the README names no command that removes the session";
  make_runtime(true);
  const fs::path home = new_home();
  const auto lines = run_ops(home, {"set", "uninstall", "get", "readme-clear", "get"});
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  SCOPED_TRACE(all);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(answer(lines[0]), "service=1|ok null");
  EXPECT_EQ(answer(lines[1]), "status 0") << err(2);
  EXPECT_EQ(answer(lines[2]), "service=1|ok " + std::string(kSession));
  EXPECT_EQ(answer(lines[3]), "status 0") << err(4);
  EXPECT_EQ(answer(lines[4]), "service=1|ok null");
}

// Another account that can open the lock file (the home shared read-only, a restore that left the
// lock file 0644, a default access list of the lock's folder) holds a read lock over every byte of
// every file it can open there while the user stores a session: the "set" answers at once rather
// than at the store's 120 s limit, and the lock file is then one only the user can open.
TEST_F(StoreLockHomes, AnotherAccountThatCouldOpenTheLockStallsNothing) {
  const std::string folder = ".local/state/app.zabrio.varnock.engine";
  const auto setfacl = [](const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/setfacl";
    for (const auto& a : args) cmd += " '" + a + "'";
    return std::system(cmd.c_str()) == 0;
  };
  const std::string other = "u:" + std::to_string(kOther);
  struct Row {
    const char* what;
    std::function<bool(const fs::path& home)> open_up;
  };
  const Row rows[] = {
      {"the home shared read-only", [&](const fs::path& h) { return setfacl({"-R", "-m", other + ":rX", h.string()}); }},
      {"files restored 0755/0644",
       [&](const fs::path& h) {
         for (auto& p : fs::recursive_directory_iterator(h))
           if (!p.is_symlink()) ::chmod(p.path().c_str(), p.is_directory() ? 0755 : 0644);
         return ::chmod(h.c_str(), 0755) == 0;
       }},
      {"a default access list on the lock's folder",
       [&](const fs::path& h) {
         fs::remove(h / folder / "session-store.lock");
         return setfacl({"-m", other + ":x", h.string()}) && setfacl({"-m", other + ":x", (h / ".local").string()}) &&
                setfacl({"-m", other + ":x", (h / ".local/state").string()}) &&
                setfacl({"-m", other + ":rx", (h / folder).string()}) &&
                setfacl({"-d", "-m", other + ":r", (h / folder).string()});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path home = new_home();
    ASSERT_EQ(answer(run_ops(home, {"set"})[0]), "service=1|ok null");  // makes the lock file
    ASSERT_TRUE(row.open_up(home));
    // Created afresh under the default list, as a first use would make it.
    if (!fs::exists(home / folder / "session-store.lock")) {
      const int fd = ::open((home / folder / "session-store.lock").c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_EQ(::chown((home / folder / "session-store.lock").c_str(), user.uid, user.gid), 0);
    }
    Holder stranger(kOther, kOther, home / folder, F_RDLCK);
    ASSERT_GE(stranger.files(), 0);
    RecordProperty(row.what, "files the other account held: " + std::to_string(stranger.files()));
    const auto lines = run_ops(home, {"set", "get", "clear"});
    ASSERT_EQ(lines.size(), 3u) << lines.back();
    EXPECT_EQ(answer(lines[0]), "service=1|ok null");
    // Not a speed target: only a stall on the other account's lock comes near the 120 s limit.
    EXPECT_LT(ms(lines[0]), 60'000) << lines[0];
    RecordProperty(std::string(row.what) + ": set", lines[0]);
    EXPECT_EQ(answer(lines[1]), "service=1|ok " + std::string(kSession));
    EXPECT_EQ(answer(lines[2]), "service=1|ok null");
    EXPECT_EQ(why_not_private(home / folder / "session-store.lock", user.uid), "");
    EXPECT_EQ(count_of(err(1), kUnguarded), 0u) << err(1);
  }
}

}  // namespace
