// The real shell as a second start sees it: every start of a user finds the running instance, with
// or without a runtime folder; a folder planted in the temporary folder is never used; what the
// user is told when the guard cannot be set up or the data folder cannot be made; and the activation
// token a second start passes to the window it brings forward. Also the prototype freeze in frames.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "support/held_child.h"
#include "support/shell_harness.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace varnock::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHandedOver = "Varnock is already running: handed over to it.";

class InstanceE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x.ok()) << "Xvfb did not start"; }
  // Starts the program again on the same home; answers its exit status.
  std::optional<int> second_start(const fs::path& home, std::vector<std::pair<std::string, std::string>> env,
                                  std::vector<std::string> args = {}) {
    ShellProcess second(x, {.binary = VARNOCK_BINARY, .args = std::move(args), .env = std::move(env), .home = home,
                            .control = false});
    return second.wait(std::chrono::seconds(20));
  }
  XServer x;
};

// A folder planted in the temporary folder where an earlier version kept the guard of a start
// without a runtime folder is never used: the guard lives in the data folder, and a second start
// still hands over.
TEST_F(InstanceE2E, APlantedFolderInTheTemporaryFolderIsNeverUsed) {
  const fs::path tmp = varnock::testing::make_temp_folder("varnock-e2e-tmp");
  const fs::path planted = tmp / ("varnock-" + std::to_string(::geteuid()));
  fs::create_directory(planted);
  ::chmod(planted.c_str(), 0777);  // as another user's folder would be to us: not private
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  }
  const std::vector<std::pair<std::string, std::string>> env = {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp.string()}};

  ShellProcess shell(x, {.binary = test_shell_binary(), .env = env});
  ASSERT_TRUE(shell.loaded().ok()) << shell.stderr_text();
  EXPECT_TRUE(fs::is_empty(planted));
  EXPECT_TRUE(fs::exists(shell.home() / "data" / "app.zabrio.varnock.engine" / "app.zabrio.varnock.engine.instance"))
      << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("single-instance"), std::string::npos) << shell.stderr_text();

  EXPECT_EQ(second_start(shell.home(), env, {"varnock://return/"}), std::optional<int>(0));
  auto windows = shell.windows();
  ASSERT_TRUE(windows.ok());
  EXPECT_EQ(windows->size(), 1u);
  EXPECT_EQ(shell.stop(), 0);
  EXPECT_TRUE(fs::is_empty(planted));
  fs::remove_all(tmp);
}

// Something in the lock file's place that the guard cannot use (a folder): the shell runs, and says
// that it runs unguarded. (A data folder others may write in no longer leaves the guard off: the start
// makes it the user's alone first.)
TEST_F(InstanceE2E, RunningUnguardedIsSaidOnStandardError) {
  const fs::path home = varnock::testing::make_temp_folder("varnock-e2e-home");
  const fs::path data = home / "data" / "app.zabrio.varnock.engine";
  const fs::path lock = data / "app.zabrio.varnock.engine.lock";
  fs::create_directories(lock);
  ShellProcess shell(x, {.binary = test_shell_binary(), .home = home});
  ASSERT_TRUE(shell.loaded().ok()) << shell.stderr_text();
  EXPECT_NE(shell.stderr_text().find("Varnock runs without its single-instance guard: cannot open " + lock.string() +
                                     ": Is a directory"),
            std::string::npos)
      << shell.stderr_text();
  EXPECT_TRUE(fs::is_directory(lock));
  EXPECT_EQ(shell.stop(), 0);
  fs::remove_all(home);
}

// The X11 startup identifier of a second start ends up on the main window it brings forward; the
// Wayland token is preferred when both are given.
TEST_F(InstanceE2E, TheSecondStartsActivationTokenReachesTheMainWindow) {
  ShellProcess shell(x, {.binary = test_shell_binary()});
  ASSERT_TRUE(shell.loaded().ok()) << shell.stderr_text();
  auto [ids, status] = x.run({"xdotool", "search", "--onlyvisible", "--name", "^Varnock$"});
  ASSERT_EQ(status, 0);
  const std::string id = ids.substr(0, ids.find('\n'));
  auto startup_id = [&] { return x.run({"xprop", "-id", id, "_NET_STARTUP_ID"}).first; };
  // The second start ends once the hand-over is queued for the event loop, and the property reaches
  // the X server when the loop next flushes: both come after the exit, so the property is awaited.
  const auto shows = [&](const std::string& token) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (startup_id().find("\"" + token + "\"") != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };

  EXPECT_EQ(second_start(shell.home(), {{"DESKTOP_STARTUP_ID", "e2e-launcher-1_TIME42"}}), std::optional<int>(0));
  EXPECT_TRUE(shows("e2e-launcher-1_TIME42")) << startup_id();

  EXPECT_EQ(second_start(shell.home(), {{"XDG_ACTIVATION_TOKEN", "e2e-token-2"}, {"DESKTOP_STARTUP_ID", "other"}}),
            std::optional<int>(0));
  EXPECT_TRUE(shows("e2e-token-2")) << startup_id();
  EXPECT_EQ(shell.stop(), 0);
}

// Object.prototype is frozen in a same-origin frame as in the top document; the shell description
// and the command bridge stay in the top document.
TEST_F(InstanceE2E, ThePrototypeIsFrozenInFramesToo) {
  ShellProcess shell(x, {.binary = test_shell_binary()});
  ASSERT_TRUE(shell.loaded().ok()) << shell.stderr_text();
  auto r = shell.eval("main", R"(
    const frame = document.createElement('iframe');
    const loaded = new Promise((resolve) => { frame.onload = resolve; });
    frame.src = '/assets/read%20me.txt';
    document.body.appendChild(frame);
    await loaded;
    const w = frame.contentWindow;
    let added;
    try { (function () { 'use strict'; w.Object.prototype.injected = 1; })(); added = 'added'; }
    catch (e) { added = e instanceof w.TypeError || e instanceof TypeError ? 'TypeError' : String(e); }
    return {own: w.Object !== Object, frozen: w.Object.isFrozen(w.Object.prototype), added,
            shell: '__VARNOCK_ENGINE_UI_SHELL__' in w, bridge: typeof w.__VARNOCK_INVOKE__,
            top: Object.isFrozen(Object.prototype)};
  )");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json({{"added", "TypeError"}, {"bridge", "undefined"}, {"frozen", true}, {"own", true},
                      {"shell", false}, {"top", true}}))
      << r->dump();
  EXPECT_EQ(shell.stop(), 0);
}

// The product as a desktop user runs it (varnock-ci, umask 002, when the test runs as root), in a
// home laid out as a desktop makes it, with a session bus of the user's own.
class DesktopUserStarts : public ::testing::Test {
 protected:
  using Env = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    auto u = desktop_user();
    ASSERT_TRUE(u.ok()) << u.error();
    user = *u;
    base = varnock::testing::make_temp_folder("varnock-e2e-user");
    ASSERT_FALSE(base.empty());
    ::chmod(base.c_str(), 0755);
    home = base / "home";
    runtime = base / "runtime";
    user.lay_out_home(home, runtime);
    // The machine's temporary folder, one per test: an earlier version kept a guard there, and tests
    // running beside this one share its user.
    fs::create_directories(base / "tmp");
    ::chmod((base / "tmp").c_str(), 01777);
    // A build tree may be private to its owner: the user runs a copy.
    program = base / "varnock";
    fs::copy_file(VARNOCK_BINARY, program);
    ::chmod(program.c_str(), 0755);
    auto started = session_bus.start(user, runtime, {"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(started) << started.error();
    bus = session_bus.address();
    folder = data_folder().string();
    failed = "Varnock failed to start: The website-data folder " + folder;
    give_back = "Give it back with: sudo chown -R " + user.name + ": ";
  }
  void TearDown() override {
    session_bus.stop();
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // What the desktop's menu gives a program it starts.
  Env from_the_menu() const {
    return {{"XDG_RUNTIME_DIR", runtime.string()}, {"DBUS_SESSION_BUS_ADDRESS", bus}, {"PATH", "/usr/bin:/bin"},
            {"TMPDIR", (base / "tmp").string()}, {"VARNOCK_LOADED_MARKER", (home / "loaded.json").string()}};
  }
  // A terminal after `su -`: no runtime folder named.
  Env after_su() const {
    Env env = from_the_menu();
    env.erase(env.begin());
    return env;
  }
  ShellOptions options(Env env) const {
    return {.binary = program.string(), .env = std::move(env), .home = home, .control = false, .clean_env = true,
            .user = &user};
  }
  fs::path data_folder() const { return home / ".local" / "share" / "app.zabrio.varnock.engine"; }
  // A process of `account` that holds an exclusive lock on `path`, opened for reading, until it ends.
  static std::unique_ptr<HeldChild> holding_lock(const fs::path& path, uid_t account, gid_t group) {
    const std::string name = path.string();
    const bool become = ::geteuid() != account;
    return std::make_unique<HeldChild>([&](int report, int hold) {
      if (become && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(account) != 0)) return;
      const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return;
      (void)!::write(report, "y", 1);
      HeldChild::hold_until_released(hold);
    });
  }
  static bool holds(const HeldChild& child) {
    char c = 0;
    return ::read(child.report_fd(), &c, 1) == 1 && c == 'y';
  }

  // The product's main windows on the display, of every process.
  std::size_t main_windows() const {
    const std::string ids = x.run({"xdotool", "search", "--onlyvisible", "--name", "^Varnock$"}).first;
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), '\n'));
  }

  struct Item {
    std::string path;  // below the data folder, made with what lies between (the user's)
    bool folder;
    mode_t mode;
    bool roots = true;  // given to `owner` with `mode`
    uid_t owner = 0;
    bool link = false;  // a link to a folder of the owner's beside the home
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    Confinement confine{};
    std::vector<std::string> lines{};  // the start ends with one of these; none: the page loads
    std::string update_line{};         // the update check's line, when the page loads
    bool made = true;                  // the data folder is there
    int status = 101;                  // the status of a start that ends
  };

  std::string held(const std::string& entry) const {
    return failed + " holds " + (data_folder() / entry).string() +
           ", which belongs to root, and the page's data cannot be kept there. " + give_back + folder;
  }
  static std::vector<Item> users(std::vector<Item> items) {
    for (auto& i : items) i.roots = false;
    return items;
  }

  // Starts over a data folder laid out with what a run as root or another account left, as the user
  // from the menu, and sees the page load or the start end with one of the lines the case allows.
  void start(const Case& c) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(home / ".local", ec);
    fs::create_directories(c.made ? data_folder() : data_folder().parent_path());
    const fs::path theirs = base / "theirs";
    fs::create_directories(theirs);
    for (const auto& i : c.items) {
      const fs::path p = data_folder() / i.path;
      fs::create_directories(i.folder ? p : p.parent_path());
      if (i.link) fs::create_directory_symlink(theirs, p);
      else if (!i.folder) std::ofstream(p) << "";
    }
    user.hand_over(home);
    // Deepest first: a folder closed to its owner is closed after what lies in it was made.
    for (auto i = c.items.rbegin(); i != c.items.rend(); ++i) {
      if (!i->roots) continue;
      const fs::path p = data_folder() / i->path;
      ASSERT_EQ(::lchown(p.c_str(), i->owner, i->owner), 0);
      if (i->link) {
        ASSERT_EQ(::lchown(theirs.c_str(), i->owner, i->owner), 0);
      } else {
        ASSERT_EQ(::chmod(p.c_str(), i->mode), 0);
      }
    }

    ShellOptions o = options(from_the_menu());
    o.confine = c.confine;
    ShellProcess shell(x, std::move(o));
    if (c.lines.empty()) {
      EXPECT_TRUE(shell.loaded().ok()) << shell.state_text();
      EXPECT_EQ(main_windows(), 1u);
      if (!c.update_line.empty()) {
        // The update check runs a few seconds after the page is there.
        EXPECT_TRUE(shell.wait_for_line("^updater: update check: ", std::chrono::seconds(30))) << shell.stderr_text();
        const auto lines = shell.stderr_lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.update_line), lines.end()) << shell.stderr_text();
      }
      EXPECT_EQ(shell.stop(), 0) << shell.stderr_text();
    } else {
      EXPECT_EQ(shell.wait(kStartLimit), std::optional<int>(c.status)) << shell.state_text();
      const auto lines = shell.stderr_lines();
      EXPECT_TRUE(std::any_of(c.lines.begin(), c.lines.end(), [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      })) << shell.stderr_text();
      EXPECT_EQ(main_windows(), 0u);
    }
    std::remove((home / "stderr.txt").c_str());
  }

  std::string folder, failed, give_back;  // of the data folder and the user, set up with them
  const std::string elsewhere = "Start Varnock with XDG_DATA_HOME set to a folder that can be written.";
  const Confinement filtered{.read_only = {}, .faccessat2_refused = true};

  XServer x;
  DesktopUser user;
  fs::path base, home, runtime, program;
  varnock::testing::UserSessionBus session_bus;
  std::string bus;
};

// Whether a start names the runtime folder or not, and however it names the data folder, a second
// start of the same user on the same data hands over to the running instance and ends: one main
// window, one instance on the data.
TEST_F(DesktopUserStarts, EveryStartOfTheUserFindsTheRunningInstance) {
  // The data folder named another way: through a link to the home.
  fs::create_directory_symlink(home, base / "home-link");
  Env spelled_out = after_su();
  spelled_out.emplace_back("XDG_DATA_HOME", (base / "home-link" / ".local" / "share").string());
  const struct Case {
    const char* name;
    Env first, second;
  } cases[] = {
      {"from the menu, then after su -", from_the_menu(), after_su()},
      {"after su -, then from the menu", after_su(), from_the_menu()},
      {"from the menu, then with the data folder named through a link", from_the_menu(), spelled_out},
  };
  const fs::path marker = home / "loaded.json";
  std::error_code ec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellProcess first(x, options(c.first));
    ASSERT_TRUE(first.loaded().ok()) << first.stderr_text();
    ASSERT_EQ(main_windows(), 1u);

    const std::size_t said = first.count_lines(kHandedOver);  // the streams are the home's, shared
    ShellProcess second(x, options(c.second));  // takes the marker away: a page of its own writes it again
    const bool loaded_its_own = wait_while_running(second, kStartLimit, [&](std::chrono::milliseconds wait) {
      std::this_thread::sleep_for(wait);
      return fs::exists(marker);
    });
    EXPECT_FALSE(loaded_its_own) << "the second start runs as an instance of its own";
    EXPECT_EQ(second.wait(), std::optional<int>(0)) << second.state_text();
    EXPECT_EQ(second.count_lines(kHandedOver), said + 1) << second.stderr_text();
    EXPECT_EQ(main_windows(), 1u);
    EXPECT_TRUE(first.running()) << first.state_text();
    EXPECT_EQ(first.stop(), 0) << first.stderr_text();
    EXPECT_FALSE(fs::exists(data_folder() / "app.zabrio.varnock.engine.instance", ec)) << "left after a clean exit";
  }
}

// A start that cannot make its data folder says why, in the system's words.
TEST_F(DesktopUserStarts, TheStartFailureLineCarriesTheSystemsReason) {
  const fs::path blocked = home / "blocked";  // a file where a folder belongs
  { std::ofstream(blocked) << "x"; }
  const fs::path closed = home / "closed";  // the user's, but not writable
  fs::create_directory(closed);
  user.hand_over(home);
  ::chmod(closed.c_str(), 0555);
  const struct Case {
    fs::path data_home;
    std::string reason;
  } cases[] = {{blocked, "Not a directory"}, {closed, "Permission denied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Env env = from_the_menu();
    env.emplace_back("XDG_DATA_HOME", c.data_home.string());
    ShellProcess shell(x, options(env));
    EXPECT_EQ(shell.wait(kStartLimit), std::optional<int>(101)) << shell.state_text();
    const auto lines = shell.stderr_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Varnock failed to start: The website-data folder " +
                            (c.data_home / "app.zabrio.varnock.engine").string() + " could not be made: " + c.reason + "."),
              lines.end())
        << shell.stderr_text();
  }
}

// A lock file another account left or holds keeps no start of the user's out: the start opens its
// window with a private lock file in the old one's place, and the next start hands over to it. The
// cases: another account that can open the lock file (a data folder 0755 and a lock file 0644, as a
// restore from a backup made under umask 022 leaves them, in a home others may pass through) holds
// it; root's private lock file, which the user cannot open, in the user's own folder (a start with
// sudo that kept HOME leaves it), held by nobody.
TEST_F(DesktopUserStarts, ALockFileOfAnotherAccountKeepsNoStartOut) {
  if (!user.other) GTEST_SKIP() << "needs root: the lock file is another account's";
  const fs::path lock = data_folder() / "app.zabrio.varnock.engine.lock";
  const struct Case {
    const char* name;
    mode_t folder_mode, lock_mode;
    bool lock_is_roots, held_by_another;
  } cases[] = {
      {"another account holds an open lock file", 0755, 0644, false, true},
      {"root's private lock file in the user's folder", 0700, 0600, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data_folder(), ec);
    fs::create_directories(data_folder());
    { std::ofstream(lock) << ""; }
    user.hand_over(home);
    if (c.lock_is_roots) {
      ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
    }
    for (const auto& [path, mode] : {std::pair{home, mode_t{0755}}, {data_folder(), c.folder_mode}, {lock, c.lock_mode}})
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    std::unique_ptr<HeldChild> other;
    if (c.held_by_another) {
      other = holding_lock(lock, 65534, 65534);
      ASSERT_TRUE(holds(*other)) << "the other account could not lock " << lock;
    }

    ShellProcess first(x, options(from_the_menu()));
    ASSERT_TRUE(first.loaded().ok()) << first.state_text() << first.stderr_text();
    EXPECT_EQ(main_windows(), 1u);
    EXPECT_EQ(first.count_lines("another instance holds"), 0u) << first.stderr_text();
    struct stat st{};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::size_t said = first.count_lines(kHandedOver);  // the streams are the home's, shared
    ShellProcess second(x, options(after_su()));
    EXPECT_EQ(second.wait(kStartLimit), std::optional<int>(0)) << second.state_text();
    EXPECT_EQ(second.count_lines(kHandedOver), said + 1) << second.stderr_text();
    EXPECT_EQ(main_windows(), 1u);
    EXPECT_EQ(first.stop(), 0) << first.stderr_text();
  }
}

// A data folder the user cannot write or reach (root's, as `sudo chown -R root:` or a start with sudo
// that kept HOME leaves it, its lock file root's too) cannot keep the page's data: the start ends
// with a failure that names the folder, the owner and the command that gives back the highest folder
// root took, and blames no instance, as none runs.
TEST_F(DesktopUserStarts, ADataFolderTheUserCannotWriteEndsTheStartWithTheWayBack) {
  if (!user.other) GTEST_SKIP() << "needs root: the data folder is another account's";
  const fs::path local = home / ".local";
  const fs::path share = local / "share";
  const struct Case {
    const char* name;
    fs::path taken;  // root's, with everything below it
    mode_t mode;     // of root's folders
    bool made;       // the data folder and its lock file are there
    std::string line;
  } cases[] = {
      {"given to root with chown -R", data_folder(), 0755, true,
       failed + " belongs to root, and the page's data cannot be kept in it. " + give_back + folder},
      {"made by a start with sudo", data_folder(), 0700, true,
       failed + " belongs to root, and the page's data cannot be kept in it. " + give_back + folder},
      {"~/.local given to root with chown -R", local, 0775, true,
       failed + " cannot be used, and the page's data cannot be kept in it: " + local.string() +
           " belongs to root. " + give_back + local.string()},
      {"made by a start with sudo in a new home", local, 0700, true,
       failed + " could not be made: Permission denied. " + local.string() + " belongs to root. " + give_back +
           local.string()},
      {"its parent made by another program run with sudo", share, 0755, false,
       failed + " could not be made: Permission denied. " + share.string() + " belongs to root. " + give_back +
           share.string()},
      {"the user's, but what a start with sudo made in it root's", data_folder() / "localstorage", 0755, true,
       failed + " holds " + (data_folder() / "localstorage").string() +
           ", which belongs to root, and the page's data cannot be kept there. " + give_back + folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(local, ec);
    fs::create_directories(c.made ? data_folder() : share);
    if (c.made) {
      fs::create_directories(c.taken);
      std::ofstream(data_folder() / "app.zabrio.varnock.engine.lock") << "";
    }
    user.hand_over(home);
    for (const auto& p : {local, share}) ASSERT_EQ(::chmod(p.c_str(), 0775), 0);
    ASSERT_EQ(::lchown(c.taken.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(c.taken.c_str(), c.mode), 0);
    for (const auto& entry : fs::recursive_directory_iterator(c.taken)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? c.mode : 0600), 0);
    }

    ShellProcess shell(x, options(from_the_menu()));
    EXPECT_EQ(shell.wait(kStartLimit), std::optional<int>(101)) << shell.state_text();
    const auto lines = shell.stderr_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << shell.stderr_text();
    EXPECT_EQ(shell.count_lines("another instance holds"), 0u) << shell.stderr_text();
    EXPECT_EQ(main_windows(), 0u);
    std::remove((home / "stderr.txt").c_str());
  }
}

// The start judges only what the webview keeps in the data folder, and only a real refusal: files
// another account left in the updater's folder (the updater judges those, and its update check
// names a folder root took), a disk's lost+found where the folder is the top of a disk, and an
// access test a container's system-call filter refuses leave the page to load. A folder on a
// read-only file system, made or still to be made, and the webview's own entries root's (a start
// with sudo that kept HOME), whether the access test answers or not, end the start with a way back.
TEST_F(DesktopUserStarts, TheStartJudgesOnlyWhatTheWebviewKeeps) {
  if (!user.other) GTEST_SKIP() << "needs root: entries of another account's, a mount and a system-call filter";
  const Item journal{"Updater/unpack.4444/transaction.json", false, 0600},
      previous{"Updater/previous/Varnock", false, 0755}, lost_found{"lost+found", true, 0700},
      localstorage{"localstorage", true, 0700}, databases{"databases", true, 0700}, updater{"Updater", true, 0700};
  const Confinement read_only{.read_only = data_folder(), .faccessat2_refused = false};
  const Confinement share_read_only{.read_only = data_folder().parent_path(), .faccessat2_refused = false};
  const Case cases[] = {
      {"the updater's journal another account left, and its previous copy, root's", {journal, previous}},
      {"the updater's folder root's", {updater}, {}, {},
       "updater: update check: The update could not be written to disk; nothing was installed. " + folder +
           "/Updater belongs to root. " + give_back + folder + "/Updater"},
      {"a disk's lost+found at the top of the folder", {lost_found}},
      {"faccessat2 refused with EPERM by a system-call filter", {}, filtered},
      {"a data folder on a read-only file system", {}, read_only,
       {failed + " is on a read-only file system, and the page's data cannot be kept in it. " + elsewhere}},
      {"a data folder still to be made on a read-only file system", {}, share_read_only,
       {failed + " could not be made: Read-only file system. " + elsewhere}, {}, false},
      {"the webview's local storage root's", {localstorage}, {}, {held("localstorage")}},
      {"the webview's databases root's, faccessat2 refused", {databases}, filtered, {held("databases")}},
  };
  for (const auto& c : cases) start(c);
}

// What a later run as root with the user's HOME makes inside the webview's stores, in folders that
// are the user's, ends the start with its owner and the way back, whether the access test answers
// or not; the same files the user's own load the page.
TEST_F(DesktopUserStarts, WhatARunAsRootLeftInsideTheStoresEndsTheStart) {
  if (!user.other) GTEST_SKIP() << "needs root: entries of another account's and a system-call filter";
  // As WebKitGTK keeps the page's local storage and its indexed database.
  const std::string local = "localstorage/varnock-app_localhost_0.localstorage";
  const std::string database = "databases/indexeddb/v1/varnock-app_localhost_0/"
                               "176C049B36FE08BED62E16B01BEEC75F682C3C8AE4FD3C47D5562D834AB6CEDA";
  const std::vector<Item> local_files{{local, false, 0644}, {local + "-wal", false, 0644}, {local + "-shm", false, 0644}};
  const std::vector<Item> database_folder{{database, true, 0755}, {database + "/IndexedDB.sqlite3", false, 0644},
                                          {database + "/IndexedDB.sqlite3-wal", false, 0644}};
  const Case cases[] = {
      {"root's local storage file in the user's folder", local_files, {},
       {held(local), held(local + "-wal"), held(local + "-shm")}},
      {"root's indexed database in the user's folders", database_folder, {}, {held(database)}},
      {"root's indexed database in the user's folders, faccessat2 refused", database_folder, filtered,
       {held(database)}},
      {"the same local storage files the user's", users(local_files)},
      {"the same indexed database the user's", users(database_folder)},
  };
  for (const auto& c : cases) start(c);
}

// A lock of the user's that something of the user's holds without answering (a hung instance)
// leaves a start that can neither lead nor hand over: it fails and says why.
TEST_F(DesktopUserStarts, AStartThatCanNeitherLeadNorHandOverSaysWhy) {
  const fs::path lock = data_folder() / "app.zabrio.varnock.engine.lock";
  fs::create_directories(data_folder());
  { std::ofstream(lock) << ""; }
  user.hand_over(home);
  ASSERT_EQ(::chmod(data_folder().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  auto hung = holding_lock(lock, user.uid, user.gid);
  ASSERT_TRUE(holds(*hung));

  ShellProcess shell(x, options(from_the_menu()));
  EXPECT_EQ(shell.wait(kStartLimit), std::optional<int>(101)) << shell.state_text();
  const auto lines = shell.stderr_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Varnock failed to start: another instance holds " + lock.string() + ", but nothing answered on " +
                          (data_folder() / "app.zabrio.varnock.engine.instance").string() + " within 1000 ms."),
            lines.end())
      << shell.stderr_text();
  EXPECT_EQ(shell.count_lines(kHandedOver), 0u);
  EXPECT_EQ(main_windows(), 0u);
}

// Everything below `top` as it stands: each entry's path, owner, mode and kind.
std::vector<std::string> tree_of(const fs::path& top) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    entries.push_back(it->path().string() + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A run as another account in the user's folders ends with the version's start line and one line
// that names the user and how to start, and a status of its own, before it writes anything: no data
// folder, lock, store, updater or cache folder, nothing of the other account's in the home, and the
// user's next start finds everything the user's. The run as root: `sudo -E varnock` (the user's HOME,
// XDG folders, runtime folder and bus) or a root shell that kept HOME. The run as an ordinary account
// of the user's group, `sudo -u nobody -E varnock`, over a home whose folders the group may write in
// (a shared primary group): before, it made a data folder of its own in the user's home.
TEST_F(DesktopUserStarts, ARunAsAnotherAccountInTheUsersFoldersWritesNothing) {
  if (!user.other) GTEST_SKIP() << "needs root: the run is another account's, the home the user's";
  constexpr uid_t kMember = 65534;
  constexpr gid_t kShared = 100;  // "users"
  const Env sudo_e = {{"HOME", home.string()},
                      {"XDG_DATA_HOME", (home / ".local/share").string()},
                      {"XDG_CONFIG_HOME", (home / ".config").string()},
                      {"XDG_CACHE_HOME", (home / ".cache").string()},
                      {"XDG_RUNTIME_DIR", runtime.string()},
                      {"DBUS_SESSION_BUS_ADDRESS", bus},
                      {"USER", "root"},
                      {"SUDO_USER", user.name}};
  const Env kept_home = {{"HOME", home.string()}, {"USER", "root"}};
  Env sudo_u = sudo_e;
  sudo_u[6] = {"USER", "nobody"};
  // The home and its data folders shared with the group, as a shared primary group leaves them.
  ASSERT_EQ(::chown(home.c_str(), user.uid, kShared), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0770), 0);
  for (const auto& p : {home / ".local", home / ".local/share", home / ".cache", home / ".config"}) {
    ASSERT_EQ(::chown(p.c_str(), user.uid, kShared), 0);
    ASSERT_EQ(::chmod(p.c_str(), 02775), 0);
  }
  const std::string root_line = "Varnock does not start as root in another account's folders: " + home.string() +
                                " belongs to " + user.name + "; start Varnock as " + user.name + ", without sudo.";
  const std::string member_line = "Varnock does not start as nobody in another account's folders: " + home.string() +
                                  " belongs to " + user.name + "; start Varnock as " + user.name + ", without sudo.";
  const struct Case {
    const char* name;
    Env env;
    uid_t uid;
    std::string line;
  } cases[] = {{"sudo -E varnock", sudo_e, 0, root_line},
               {"a root shell that kept HOME", kept_home, 0, root_line},
               {"sudo -u nobody -E varnock, a member of the user's group", sudo_u, kMember, member_line}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = tree_of(home);
    const fs::path marker = base / "root-loaded.json";
    std::vector<std::string> env = {"DISPLAY=" + x.display(), "PATH=/usr/bin:/bin",
                                    "VARNOCK_LOADED_MARKER=" + marker.string(),
                                    "VARNOCK_ENGINE_UI_UPDATE_TRANSPORT=http://127.0.0.1:9"};
    for (const auto& [k, v] : c.env) env.push_back(k + "=" + v);
    for (const auto& [k, v] : quiet_desktop_env()) env.push_back(k + "=" + v);
    const fs::path err = base / "root-stderr.txt";
    std::remove(err.c_str());
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err_fd, 0);
    std::string program_text = program.string();
    std::vector<char*> argv{program_text.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(err_fd, 2);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::umask(022);
      const gid_t shared = kShared;
      if (c.uid != 0 && (::setgroups(1, &shared) != 0 || ::setgid(c.uid) != 0 || ::setuid(c.uid) != 0)) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err_fd);
    ASSERT_GT(pid, 0);
    // A start that runs (the version before) is seen by its page; one that ends, by its status.
    std::optional<int> status;
    const auto end = std::chrono::steady_clock::now() + kStartLimit;
    while (!status && std::chrono::steady_clock::now() < end && !fs::exists(marker)) {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) == pid) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!status) {
      ::kill(pid, SIGTERM);
      int raw = 0;
      ::waitpid(pid, &raw, 0);
      ADD_FAILURE() << "the run went on" << (fs::exists(marker) ? " and loaded its page" : "");
    }
    std::ifstream in(err);
    std::vector<std::string> said;
    for (std::string l; std::getline(in, l);) said.push_back(l);
    EXPECT_EQ(status, std::optional<int>(77));
    // The version's start line comes first, as at every start.
    ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(said);
    EXPECT_TRUE(said[0].starts_with("Varnock ") && said[0].ends_with(" starting")) << said[0];
    EXPECT_EQ(said[1], c.line);
    EXPECT_EQ(tree_of(home), before) << "the run changed the user's home";
    EXPECT_EQ(main_windows(), 0u);
    std::error_code ec;
    fs::remove(marker, ec);
  }
  // The user's own start afterwards finds everything the user's.
  ShellProcess shell(x, options(from_the_menu()));
  EXPECT_TRUE(shell.loaded().ok()) << shell.state_text();
  EXPECT_EQ(shell.stop(), 0) << shell.stderr_text();
}

// The data folder is the user's alone: a fresh one and the stores the webview makes at every start
// are 0700 under a desktop's umask 002; an existing one a group that is not the user's own could write in (a home
// shared with a group) is made the user's alone with one line, once; afterwards a member of that
// group can put neither a file in a store nor a link in a store's place.
TEST_F(DesktopUserStarts, TheDataFolderIsTheUsersAlone) {
  const std::vector<std::string> stores = {"localstorage", "storage", "mediakeys"};
  const auto mode_of = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  {
    SCOPED_TRACE("a fresh data folder under umask 002");
    ShellProcess shell(x, options(from_the_menu()));
    ASSERT_TRUE(shell.loaded().ok()) << shell.state_text();
    EXPECT_EQ(mode_of(data_folder()), 0700u);
    for (const auto& s : stores) EXPECT_EQ(mode_of(data_folder() / s), 0700u) << s;
    EXPECT_EQ(shell.count_lines("the user's alone"), 0u) << shell.stderr_text();
    EXPECT_EQ(shell.stop(), 0) << shell.stderr_text();
  }
  if (!user.other) GTEST_SKIP() << "needs root: a group the user shares with another account";
  constexpr gid_t kShared = 100;  // "users", as a home shared with a group has it
  const std::string group_name = [] {
    const struct group* g = ::getgrgid(kShared);
    return g ? std::string(g->gr_name) : std::to_string(kShared);
  }();
  // The home is shared with the group too (0750, its group "users"), as the data folder is.
  ASSERT_EQ(::chown(home.c_str(), user.uid, kShared), 0);
  fs::create_directories(data_folder() / "localstorage");
  for (const auto& p : {data_folder(), data_folder() / "localstorage"}) {
    ASSERT_EQ(::chown(p.c_str(), user.uid, kShared), 0);
    ASSERT_EQ(::chmod(p.c_str(), 02770), 0);
  }
  // How many of the entries the webview made are closed with the folder is the webview's affair.
  const auto made = [&](const ShellProcess& shell, const std::string& reason) {
    const auto lines = shell.stderr_lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("Varnock made " + folder + " (and ") && l.ends_with(" the user's alone: it was " + reason);
    });
  };
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "a group-writable data folder" : "the next start");
    ShellProcess shell(x, options(from_the_menu()));
    ASSERT_TRUE(shell.loaded().ok()) << shell.state_text();
    // The streams are the home's, shared by both starts.
    EXPECT_EQ(made(shell, "writable by the group " + group_name + ", which is not the user's own private group."), 1)
        << shell.stderr_text();
    EXPECT_EQ(mode_of(data_folder()), 0700u);
    EXPECT_EQ(mode_of(data_folder() / "localstorage"), 0700u);
    EXPECT_EQ(shell.stop(), 0) << shell.stderr_text();
  }
  // Left readable by an earlier version under umask 022 (folders 0755, the page's files 0644), and
  // the updater's folder with a backup tool's access lists: closed once with one line, read access,
  // lists and all, and the updater's folder is the user's alone again.
  {
    SCOPED_TRACE("readable by every user, the updater's folder with access lists");
    fs::create_directories(data_folder() / "Updater");
    for (const auto& e : fs::recursive_directory_iterator(data_folder())) {
      if (e.is_symlink()) continue;
      ASSERT_EQ(::chown(e.path().c_str(), user.uid, user.gid), 0);
      ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644), 0);
    }
    ASSERT_EQ(::chmod(data_folder().c_str(), 0755), 0);
    const std::string acl = "setfacl -m g:" + std::to_string(kShared) + ":rwx -d -m g:" + std::to_string(kShared) +
                            ":rwx '" + (data_folder() / "Updater").string() + "' 2>/dev/null";
    const bool lists = std::system(acl.c_str()) == 0;
    ShellProcess shell(x, options(from_the_menu()));
    ASSERT_TRUE(shell.loaded().ok()) << shell.state_text();
    EXPECT_EQ(made(shell, "readable by every user."), 1) << shell.stderr_text();
    EXPECT_EQ(shell.stop(), 0) << shell.stderr_text();
    for (const auto& e : fs::recursive_directory_iterator(data_folder())) {
      if (e.is_symlink() || !fs::exists(e.path())) continue;
      EXPECT_EQ(mode_of(e.path()) & 077, 0u) << e.path();
    }
    if (lists) {
      char list[256];
      for (const char* attr : {"system.posix_acl_access", "system.posix_acl_default"})
        EXPECT_LT(::getxattr((data_folder() / "Updater").c_str(), attr, list, sizeof list), 0) << attr;
    }
  }
  // A member of the group (nobody, in the group "users") can neither read nor plant.
  const std::string read = run_as(65534, 65534, {kShared}, 002, [&]() -> std::string {
    DIR* listing = ::opendir(folder.c_str());
    if (listing) ::closedir(listing);
    return listing ? "the data folder could be listed" : "";
  });
  EXPECT_EQ(read, "");
  // A member of the group (nobody, in the group "users") tries to plant a file and a link.
  const std::string planted = run_as(65534, 65534, {kShared}, 002, [&]() -> std::string {
    std::string out;
    const std::string note = (data_folder() / "localstorage" / "notes.txt").string();
    const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EACCES) out += "a file could be made in the local storage folder; ";
    if (fd >= 0) ::close(fd);
    if (::symlink("/tmp", (data_folder() / "itp").c_str()) == 0 || errno != EACCES)
      out += "a link could be put in a store's place; ";
    if (::rename((data_folder() / "localstorage").c_str(), (data_folder() / "moved").c_str()) == 0 || errno != EACCES)
      out += "the local storage folder could be moved; ";
    return out;
  });
  EXPECT_EQ(planted, "");
}

// The data on a stick whose file system keeps no owners or modes (FAT, through a FUSE driver as a
// kernel without one reaches it; chmod answers "Function not implemented" there): every start goes
// on and loads the page with the data kept, says once and truthfully that every account that can
// reach the stick can read and change the data, never that it closed anything, and the guard says
// once that it runs without, as on any folder it cannot trust.
TEST_F(DesktopUserStarts, AFileSystemWithoutOwnersOrModesIsSaidAsItIs) {
  if (!user.other) GTEST_SKIP() << "needs root: the mount";
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here: no FUSE mount can be made";
  ASSERT_EQ(std::system("command -v fusefat >/dev/null && command -v mkfs.vfat >/dev/null"), 0)
      << "fusefat and dosfstools are missing: scripts/install-deps installs them";
  const fs::path image = base / "stick.img", stick = base / "stick";
  fs::create_directories(stick);
  ASSERT_EQ(::truncate((std::ofstream(image), image).c_str(), 32 << 20), 0);
  ASSERT_EQ(std::system(("mkfs.vfat -n STICK '" + image.string() + "' >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("fusefat -o rw+,allow_other '" + image.string() + "' '" + stick.string() + "' >/dev/null")
                            .c_str()),
            0);
  // Unmounted before the fixture removes the folder, whatever the test's end.
  struct Mounted {
    fs::path at;
    ~Mounted() {
      if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
    }
  } mounted{stick};
  Env env = from_the_menu();
  env.emplace_back("XDG_DATA_HOME", stick.string());
  const std::string data = (stick / "app.zabrio.varnock.engine").string();
  const std::string said = "The website-data folder " + data +
                           " is on a file system that keeps no owners or modes: every account that can reach that "
                           "file system can read and change the page's data in it.";
  const std::string unguarded = "Varnock runs without its single-instance guard: " + data +
                                " is on a file system that keeps no owners or modes, where every account that can "
                                "reach it can read and change it";
  for (const char* start : {"the first start on the stick", "the next start"}) {
    SCOPED_TRACE(start);
    ShellProcess shell(x, options(env));
    ASSERT_TRUE(shell.loaded().ok()) << shell.state_text();
    EXPECT_EQ(shell.count_lines(said), 1u) << shell.stderr_text();
    EXPECT_EQ(shell.count_lines(unguarded), 1u) << shell.stderr_text();
    EXPECT_EQ(shell.count_lines("the user's alone"), 0u) << shell.stderr_text();
    EXPECT_EQ(shell.stop(), 0) << shell.stderr_text();
    std::remove((home / "stderr.txt").c_str());
  }
  EXPECT_TRUE(fs::is_directory(fs::path(data) / "localstorage"));
}

// The start judges what other accounts left only where the webview keeps the page's data, with the
// way back that fits: a group member's note or folder beside the local storage loads the page; their
// link in the local storage's place is removed with rm (the page's values would go where they read
// them); root's blobs past many origins' local storage (past the 1,024 entries an earlier version
// read) are given back; the user's own store file or folder the user cannot write is opened with chmod.
TEST_F(DesktopUserStarts, WhatOthersLeftIsJudgedWhereTheWebviewKeepsData) {
  if (!user.other) GTEST_SKIP() << "needs root: entries of other accounts'";
  constexpr uid_t kMember = 65534;
  const std::string local = "localstorage/varnock-app_localhost_0.localstorage";
  const std::string database = "databases/indexeddb/v1/varnock-app_localhost_0/"
                               "176C049B36FE08BED62E16B01BEEC75F682C3C8AE4FD3C47D5562D834AB6CEDA";
  std::vector<Item> heavy;
  for (int i = 0; i < 400; ++i)
    for (const char* end : {"", "-wal", "-shm"})
      heavy.push_back({"localstorage/https_club" + std::to_string(i) + ".example_0.localstorage" + end, false, 0600,
                       false});
  for (int i = 0; i < 3000; ++i) heavy.push_back({database + "/" + std::to_string(i) + ".blob", false, 0600, false});
  for (int i : {17, 2500}) heavy.push_back({database + "/" + std::to_string(i) + ".blob", false, 0600, true});
  const std::string closed = failed + " holds " + folder + "/";
  const Case cases[] = {
      {"a group member's note beside the local storage", {{"localstorage/notes.txt", false, 0644, true, kMember}}},
      {"a group member's folder beside the local storage", {{"localstorage/theirs", true, 0755, true, kMember}}},
      {"a group member's link in the local storage's place",
       {{"localstorage", false, 0, true, kMember, true}},
       {},
       {failed + " holds " + folder + "/localstorage, a link that belongs to nobody, and the page's data would be kept "
                 "where nobody can change it. Remove the link with: rm " + folder + "/localstorage"}},
      {"a group member's local storage file, open to every user (its link may be anywhere)",
       {{local, false, 0666, true, kMember}}, {},
       {failed + " holds " + folder + "/" + local + ", which belongs to nobody, and the page's data is never kept "
                 "where nobody can read and change it. Remove it with: rm " + folder + "/" + local}},
      {"a group member's own local storage folder in its place", {{"localstorage", true, 0777, true, kMember}}, {},
       {failed + " holds " + folder + "/localstorage, which belongs to nobody, and the page's data is never kept "
                 "where nobody can read and change it. Its owner nobody can remove it, or whoever has sudo, with: "
                 "sudo rm -r " + folder + "/localstorage"}},
      {"a group member's non-empty folder closed to others in the indexed database",
       {{database, true, 0700, true, kMember}, {database + "/1.blob", false, 0600, true, kMember}}, {},
       {failed + " holds " + folder + "/" + database + ", which belongs to nobody, and the page's data is never "
                 "kept where nobody can read and change it. Its owner nobody can remove it, or whoever has sudo, "
                 "with: sudo rm -r " + folder + "/" + database}},
      {"a group member's folder in the data folder's place", {{"", true, 0777, true, kMember}}, {},
       {"Varnock does not start as " + user.name + " in another account's folders: " + folder +
        " belongs to nobody. Its owner nobody can remove it, or whoever has sudo, with: sudo rm -r " + folder},
       {}, true, 77},
      {"a heavy profile with root's blobs past 1,200 local storage files", heavy, {},
       {held(database + "/17.blob"), held(database + "/2500.blob")}},
      {"the user's own local storage file 0444", {{local, false, 0444, true, user.uid}}, {},
       {closed + local + ", which is closed to its owner, and the page's data cannot be kept there. Open it with: "
                         "chmod u+rw " + folder + "/" + local}},
      {"the user's own local storage folder 0555",
       {{"localstorage", true, 0555, true, user.uid}, {local, false, 0644, true, user.uid}}, {},
       {closed + "localstorage, which is closed to its owner, and the page's data cannot be kept there. Open it "
                 "with: chmod u+rwx " + folder + "/localstorage"}},
  };
  for (const auto& c : cases) start(c);
}

}  // namespace
}  // namespace varnock::testing
