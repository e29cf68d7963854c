// The self-update as a Linux user meets it, with real processes: a temporary HOME and nothing but
// what a desktop session gives a program (HOME, the XDG folders, DISPLAY of a private Xvfb; no
// LOCALAPPDATA), Varnock installed by the README's command, the catalog and archive at a loopback
// server signed with the test key, the test setting pressing a sheet button, the helper copy swapping
// the install folder, and the sign-in entry launched through GIO.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "platform/linux/xdg_autostart.h"
#include "support/desktop_user.h"
#include "support/loopback_http_server.h"
#include "support/release_builder.h"
#include "support/shell_harness.h"
#include "support/waits.h"
#include "updater/high_water.h"
#include "updater/install_journal.h"

namespace varnock::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
}

// A journal left in the updater folder, and the folders a row expects left (as `left` writes them).
enum class LeftJournal { Unreadable, ForeignStaged, ForeignInstall, RefusedForNow, EarlierLater, EarlierNothingLater };
struct LeftJournalRow {
  const char* name;
  LeftJournal kind;
  std::string want;
};

class LinuxUser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto u = desktop_user();
    ASSERT_TRUE(u.ok()) << u.error();
    user = *u;
    // A home like a user's: not inside the temporary folder (/tmp), where no copy may update itself,
    // nor below any folder others may write (as /var/tmp), from where the program would not name
    // itself the "varnock:" handler, and not below /dev/shm (often mounted noexec), since the
    // installed program and the helper run from here.
    auto made = varnock::testing::make_home_base(VARNOCK_BINARY_DIR, "varnock-update-e2e");
    ASSERT_TRUE(made.ok()) << made.error();
    base = *made;
    home = base / "home";
    data = home / ".local" / "share";
    config = home / ".config";
    runtime = base / "runtime";
    user.lay_out_home(home, runtime);
    // What the user runs, where the user can read it (a build tree may be private to its owner).
    dist = base / "dist";
    fs::create_directories(dist / "scripts");
    fs::create_directories(dist / "shell" / "config");
    fs::copy_file(VARNOCK_BINARY, dist / "varnock");
    fs::copy_file(VARNOCK_TEST_SHELL, dist / "varnock-test-shell");
    for (const char* script : {"install", "as-owner"})
      fs::copy_file(fs::path(VARNOCK_SOURCE_DIR) / "scripts" / script, dist / "scripts" / script);
    fs::create_directories(dist / "release");
    for (const char* file : {"install", "baseline.txt"})
      fs::copy_file(fs::path(VARNOCK_SOURCE_DIR) / "release" / file, dist / "release" / file);
    fs::copy(fs::path(VARNOCK_SOURCE_DIR) / "shell" / "config" / "icons", dist / "shell" / "config" / "icons",
             fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(dist)) ::chmod(e.path().c_str(), 0755);
    app = data / "Programs" / "Varnock";
    updater = data / "app.zabrio.varnock.engine" / "Updater";
    entry = config / "autostart" / "VarnockUpdate-app.zabrio.varnock.engine.desktop";
    // The session's message bus, the user's own.
    auto started = session_bus.start(user, runtime, session_env());
    ASSERT_TRUE(started) << started.error();
    bus = session_bus.address();
  }
  void TearDown() override {
    for (pid_t pid : processes_running(app / "varnock")) ::kill(pid, SIGKILL);
    for (const std::string& copy : updater_entries("helper-"))
      for (pid_t pid : processes_running(updater / copy)) ::kill(pid, SIGKILL);
    for (pid_t pid : std::vector<pid_t>(started_)) stop(pid);
    session_bus.stop();
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // What a desktop session gives a program it starts: HOME, the runtime folder, DISPLAY, the bus,
  // PATH. No XDG_*_HOME: the defaults below HOME hold.
  std::vector<std::string> session_env() const {
    return {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(), "DISPLAY=" + x.display(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus, "PATH=/usr/bin:/bin"};
  }
  // The README's install command, as the user runs it. `path_first`: a folder searched before the
  // system's for the script's commands.
  int run_install(std::vector<std::string> args, const fs::path& path_first = {}) const {
    args.insert(args.begin(), (dist / "scripts" / "install").string());
    std::vector<std::string> env = session_env();
    if (!path_first.empty())
      for (std::string& e : env)
        if (e.rfind("PATH=", 0) == 0) e = "PATH=" + path_first.string() + ":/usr/bin:/bin";
    return user.run(args, env, base / "install.log");
  }
  void install(const std::string& program = "varnock") {
    ASSERT_EQ(run_install({"--program", (dist / program).string()}), 0) << read_file(base / "install.log");
  }

  // Serves a 0.1.49 release for `os`, laid out as the release command lays one out (the program and
  // the install step runnable, an icon); its program writes its working folder to "new-ran" (or runs
  // `program` when given).
  Release serve_release(const char* os = "linux", bool tamper_archive = false, const std::string& program = "", bool hold_archive = false) {
    const auto lane = test_lane(os);
    Release r = make_release(lane, static_cast<std::uint64_t>(std::time(nullptr)));
    r.files = {{lane.exe_name, !program.empty() ? program
                                                : "#!/bin/sh\nprintf '%s' \"$PWD\" > " +
                                                      quoted((home / "new-ran").string()) + "\n"},
               {"resources/notes.txt", "0.1.49"},
               {"install", read_file(fs::path(VARNOCK_SOURCE_DIR) / "release" / "install")},
               {"icons/icon.png", "an icon"}};
    r.archive = build_zip(release_entries("Varnock", r.files, {lane.exe_name, "install"}));
    r.offer.manifest.payload = payload_digests(r.files);
    seal_archive(r.offer, r.archive, lane);
    std::string served = r.archive;
    if (tamper_archive) served[served.size() / 2] ^= 0x5a;
    server.route("/catalog.json", {200, signed_catalog(r.offer), {}});
    LoopbackHttpServer::Response archive{200, served, {}};
    archive.held = hold_archive;
    server.route(archive_path(r), archive);
    return r;
  }
  // The catalog a round stages beside a release it installs ("signed-catalog.json"), its manifest
  // listing `files`.
  static std::string staged_catalog(const std::map<std::string, std::string>& files) {
    const auto lane = test_lane("linux");
    Release e = make_release(lane, static_cast<std::uint64_t>(std::time(nullptr)));
    e.files = files;
    e.archive = build_zip(release_entries("Varnock", e.files));
    e.offer.manifest.payload = payload_digests(e.files);
    seal_archive(e.offer, e.archive, lane);
    return signed_catalog(e.offer);
  }
  static std::string archive_path(const Release& r) { return "/" + r.offer.sha256 + "/" + r.offer.manifest.archive.name; }

  ShellOptions options(const std::string& answer, bool control = false) {
    ShellOptions o = installed_copy_options(user, app / "varnock", home, runtime, bus, server.base(), answer);
    o.control = control;
    return o;
  }

  std::vector<std::string> updater_entries(const std::string& prefix) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(updater, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind(prefix, 0) == 0) names.push_back(it->path().filename().string());
    return names;
  }
  // A group that is not the user's private one and that the test may give a folder to; none where
  // the test's own user is in no other group.
  std::optional<gid_t> shared_group() const {
    if (user.other) {
      if (struct group* g = ::getgrnam("users")) return g->gr_gid;
      return std::nullopt;
    }
    for (gid_t g : user.groups)
      if (g != user.gid) return g;
    return std::nullopt;
  }
  // ~/.local, above the local data folder, writable by a group other users are in.
  std::string share_local_folder(gid_t group) const {
    const fs::path local = home / ".local";
    EXPECT_EQ(::chown(local.c_str(), user.uid, group), 0);
    ::chmod(local.c_str(), 0775);
    struct group* g = ::getgrgid(group);
    return local.string() + " is writable by the group " + (g ? std::string(g->gr_name) : std::to_string(group)) +
           ", which is not the user's own private group";
  }

  // What the updater would have made, laid out by the test as root: the user's, folders 0700, files
  // 0600 and programs 0700, whatever the test's own umask gave them.
  void make_private(const fs::path& top) const {
    user.hand_over(top);
    const auto private_mode = [](const fs::path& p) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
      ::chmod(p.c_str(), S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) ? 0700 : 0600);
    };
    private_mode(top);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) private_mode(it->path());
  }
  // A sign-in entry as the helper registers it, in the user's autostart folder.
  void add_sign_in_entry(const fs::path& helper, const fs::path& staging) const {
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const bool added = platform::linux_impl::XdgAutostart()
                           .add("VarnockUpdate-app.zabrio.varnock.engine",
                                {helper.string(), "--varnock-update-recover", staging.string()})
                           .ok();
    ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(added);
    user.hand_over(config);
  }

  // A row of a table starts from a fresh install: no program of the last row runs, and nothing of
  // its updater folder, sign-in entry or program runs is left.
  void install_afresh() {
    for (pid_t pid : processes_running(app / "varnock")) ::kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(data / "Programs", ec);
    fs::remove_all(updater, ec);
    fs::remove(entry, ec);
    fs::remove(home / "new-ran", ec);
    install();
  }

  // The state a hand-off leaves, and the real helper started on it as the user, waiting for its
  // "application": a process of the user's that ends only when the test kills it.
  struct WaitingHelper {
    fs::path staging, copy;
    pid_t helper = 0, parent = 0;
  };
  WaitingHelper start_waiting_helper(const Release& r, const std::string& id) {
    WaitingHelper w;
    w.staging = updater / ("unpack." + id);
    const fs::path staged = w.staging / "Varnock";
    for (const auto& [rel, text] : r.files) put(staged / rel, text);
    put(w.staging / "signed-catalog.json", signed_catalog(r.offer));
    write_file(w.staging / "transaction.json",
               *updater::serialize_journal({app, staged, updater / "previous" / "Varnock", false, 0}));
    w.copy = updater / ("helper-" + id + "-0123456789abcdef0123456789abcdef.exe");
    fs::copy_file(app / "varnock", w.copy);
    fs::create_directories(updater / "previous");  // as the update round makes it before the hand-off
    // The log the application opens for the helper's output before it hands over.
    const int log = ::open((updater / "helper.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    make_private(updater.parent_path());
    w.parent = user.spawn({"/bin/sleep", "infinity"}, session_env(), -1, -1);
    started_.push_back(w.parent);
    w.helper = user.spawn({w.copy.string(), "--varnock-update-helper", std::to_string(w.parent), app.string(),
                           staged.string(), (updater / "previous" / "Varnock").string(), w.staging.string()},
                          session_env(), -1, log);
    if (log >= 0) ::close(log);
    started_.push_back(w.helper);
    return w;
  }
  void end_parent(WaitingHelper& w) { stop(w.parent); }
  void kill_helper(WaitingHelper& w) { stop(w.helper); }
  // Kills and reaps a process the test started; later stops leave it (its id may be reused).
  void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
  }

  // The helper settled and left: no journal, staging folder or helper copy remains.
  bool wait_for_helper_settled_and_gone() {
    return wait_for([&] {
      return read_file(updater / "helper.log").find(" result=Ok(())\n") != std::string::npos &&
             updater_entries("unpack.").empty() && updater_entries("helper-").empty();
    }, 20s);
  }

  // A user's own files beside what the install makes: another program's cache, an icon in a theme
  // folder the install also uses, a theme folder that is a link to a folder of the user's, a
  // default of the user's in the association list, and another program's menu entry (which the
  // desktop's handler cache indexes).
  void lay_out_users_own_files() {
    put(data / "applications" / "other-app.desktop",
        "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/true %u\nMimeType=text/html;\n");
    put(home / ".cache" / "other-app" / "settings", "mine");
    put(data / "icons" / "hicolor" / "128x128" / "apps" / "other-app.png", "mine");
    fs::create_directories(home / "my-icons");
    fs::create_directory_symlink(home / "my-icons", data / "icons" / "hicolor" / "256x256");
    put(config / "mimeapps.list", "[Default Applications]\ntext/html=other-app.desktop\n");
    user.hand_over(home);
  }
  void expect_users_own_files_left() {
    EXPECT_EQ(read_file(home / ".cache" / "other-app" / "settings"), "mine");
    const fs::path hicolor = data / "icons" / "hicolor";
    EXPECT_EQ(read_file(hicolor / "128x128" / "apps" / "other-app.png"), "mine");
    EXPECT_FALSE(fs::exists(hicolor / "128x128" / "apps" / "varnock.png"));
    // Folders the install made are gone; nothing is removed below the user's link.
    EXPECT_FALSE(fs::exists(hicolor / "32x32"));
    EXPECT_FALSE(fs::exists(hicolor / "512x512"));
    EXPECT_TRUE(fs::is_symlink(hicolor / "256x256"));
    EXPECT_TRUE(fs::is_directory(home / "my-icons" / "apps"));
    EXPECT_FALSE(fs::exists(home / "my-icons" / "apps" / "varnock.png"));
    const std::string defaults = read_file(config / "mimeapps.list");
    EXPECT_EQ(defaults.rfind("[Default Applications]\ntext/html=other-app.desktop\n", 0), 0u) << defaults;
    EXPECT_EQ(defaults.find("varnock"), std::string::npos) << defaults;
    EXPECT_EQ(defaults.find("[Added Associations]"), std::string::npos) << "a group the install made is left\n"
                                                                        << defaults;
    // The handler cache still indexes the other program's entry, and only that.
    const std::string mime_cache = read_file(data / "applications" / "mimeinfo.cache");
    EXPECT_NE(mime_cache.find("text/html=other-app.desktop;"), std::string::npos) << mime_cache;
    EXPECT_EQ(mime_cache.find("varnock"), std::string::npos) << mime_cache;
  }
  // Where the page's cache goes; a run may leave it out until the page stores something.
  fs::path page_cache() const { return home / ".cache" / "app.zabrio.varnock.engine"; }

  // After an uninstall: nothing of the program is left but the organizer's data and the rollback
  // floor, and no sign-in entry could put it back. `users_own`: the home held files of the user's
  // own beside the install's (lay_out_users_own_files); otherwise the install made every folder
  // and list of its own, and they are gone.
  void expect_only_the_organizers_data_left(bool users_own = false) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(page_cache()))) << "the page's cache is left";
    if (users_own) {
      expect_users_own_files_left();
    } else {
      EXPECT_FALSE(fs::exists(data / "icons")) << "the icon folders the install made are left";
      // The desktop's handler cache indexed nothing but the install's entries.
      EXPECT_FALSE(fs::exists(data / "applications" / "mimeinfo.cache"))
          << read_file(data / "applications" / "mimeinfo.cache");
      EXPECT_FALSE(fs::exists(config / "mimeapps.list")) << read_file(config / "mimeapps.list");
    }
    EXPECT_FALSE(fs::exists(app));
    std::error_code ec;
    for (fs::recursive_directory_iterator it(updater, ec), end; !ec && it != end; it.increment(ec))
      EXPECT_EQ(it->path(), updater / "high-water.json") << "left after uninstall";
    for (fs::directory_iterator it(config / "autostart", ec), end; !ec && it != end; it.increment(ec))
      ADD_FAILURE() << "a sign-in entry is left: " << it->path();
    for (fs::directory_iterator it(data / "applications", ec), end; !ec && it != end; it.increment(ec))
      EXPECT_EQ(it->path().filename().string().find("varnock"), std::string::npos) << it->path();
    EXPECT_EQ(read_file(config / "mimeapps.list").find("varnock"), std::string::npos) << read_file(config / "mimeapps.list");
  }

  void journal_left_behind(const std::vector<LeftJournalRow>& rows);

  DesktopUser user;
  fs::path base, home, data, config, runtime, dist, app, updater, entry;
  varnock::testing::UserSessionBus session_bus;
  std::string bus;
  LoopbackHttpServer server;
  XServer x;

 private:
  std::vector<pid_t> started_;  // processes a test started by hand, stopped whatever its outcome
};

TEST_F(LinuxUser, InstalledCopyUpdatesItself) {
  ASSERT_TRUE(x.ok());
  install();
  const std::string installed = read_file(app / "varnock");
  EXPECT_LT(installed.size(), fs::file_size(VARNOCK_BINARY)) << "not stripped";
  EXPECT_EQ(fs::status(app / "varnock").permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string desktop = read_file(data / "applications" / "varnock.desktop");
  EXPECT_NE(desktop.find("Exec=" + (app / "varnock").string() + " %u\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("Icon=varnock\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("MimeType=x-scheme-handler/varnock;\n"), std::string::npos) << desktop;
  EXPECT_TRUE(fs::exists(data / "icons" / "hicolor" / "128x128" / "apps" / "varnock.png"));
  EXPECT_NE(read_file(config / "mimeapps.list").find("[Default Applications]\nx-scheme-handler/varnock=varnock.desktop\n"),
            std::string::npos)
      << read_file(config / "mimeapps.list");
  install();  // twice is harmless
  EXPECT_EQ(read_file(app / "varnock"), installed);

  Release r = serve_release();
  ShellProcess shell(x, options("install"));
  auto status = shell.wait(90s);
  const std::string err = shell.stderr_text();
  ASSERT_TRUE(status.has_value()) << "the shell did not exit for the update\n" << err;
  EXPECT_EQ(*status, 0);
  EXPECT_NE(err.find("updater: 0.1.49 (sequence 49) verified\n"), std::string::npos) << err;
  EXPECT_NE(err.find("updater: installing 0.1.49 and relaunching\n"), std::string::npos) << err;

  ASSERT_TRUE(wait_for([&] { return !read_file(home / "new-ran").empty(); }, 60s))
      << "the new program never ran\n" << read_file(updater / "helper.log");
  EXPECT_EQ(read_file(home / "new-ran"), app.string());
  EXPECT_EQ(read_file(app / "varnock"), r.files["varnock"]);
  EXPECT_EQ(read_file(app / "resources" / "notes.txt"), "0.1.49");
  EXPECT_EQ(read_file(updater / "previous" / "Varnock" / "varnock"), installed);
  EXPECT_EQ(updater::read_high_water(updater).sequence, 49u);
  // What runs keeps its owner's run bit, as the first install left it; the rest runs for nobody.
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(app / "varnock").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(app / "install").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(app / "icons" / "icon.png").permissions() & fs::perms::all, owner_only);
  EXPECT_EQ(fs::status(app / "resources" / "notes.txt").permissions() & fs::perms::all, owner_only);
  // The helper settles and leaves: no journal, staging folder, helper copy or sign-in entry remains.
  ASSERT_TRUE(wait_for_helper_settled_and_gone()) << read_file(updater / "helper.log");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(updater_entries("transaction").empty());
  for (const auto& e : fs::directory_iterator(updater))
    EXPECT_FALSE(e.path().filename().string().ends_with(".download")) << e.path();
  // Under umask 002 everything the updater made is still the user's alone.
  for (const fs::path& top : {updater, config / "autostart"}) {
    if (!fs::exists(top)) continue;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user.uid) << it->path();
      EXPECT_EQ(st.st_mode & 077, 0u) << it->path();
    }
  }

  // The user removes it again with the install step the update brought, run as it lies; the
  // organizer's data stays.
  ASSERT_EQ(user.run({(app / "install").string(), "--uninstall"}, session_env(), base / "install.log"), 0)
      << read_file(base / "install.log");
  EXPECT_FALSE(fs::exists(app));
  EXPECT_FALSE(fs::exists(data / "applications" / "varnock.desktop"));
  EXPECT_FALSE(fs::exists(data / "icons" / "hicolor" / "128x128" / "apps" / "varnock.png"));
  EXPECT_TRUE(fs::exists(updater / "high-water.json"));
}

TEST_F(LinuxUser, AReleaseForTheWindowsLaneInstallsNothing) {
  ASSERT_TRUE(x.ok());
  install();
  const std::string installed = read_file(app / "varnock");
  serve_release("windows");
  ShellProcess shell(x, options("install"));
  ASSERT_TRUE(wait_for([&] { return shell.stderr_text().find("updater: update check: ") != std::string::npos; }, 60s))
      << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find(" verified\n"), std::string::npos) << shell.stderr_text();
  EXPECT_FALSE(shell.wait(1s).has_value()) << "the shell ended";
  shell.stop();
  EXPECT_EQ(read_file(app / "varnock"), installed);
  EXPECT_FALSE(fs::exists(updater / "previous"));
  EXPECT_FALSE(fs::exists(home / "new-ran"));
  EXPECT_EQ(updater::read_high_water(updater).sequence, 0u);
}

TEST_F(LinuxUser, LaterInstallsNothing) {
  ASSERT_TRUE(x.ok());
  install();
  const std::string installed = read_file(app / "varnock");
  serve_release();
  ShellProcess shell(x, options("later"));
  ASSERT_TRUE(wait_for([&] { return shell.stderr_text().find("updater: Later\n") != std::string::npos; }, 60s))
      << shell.stderr_text();
  EXPECT_FALSE(shell.wait(1s).has_value()) << "the shell ended after Later";
  shell.stop();
  EXPECT_EQ(read_file(app / "varnock"), installed);
  EXPECT_FALSE(fs::exists(updater / "previous"));
  EXPECT_FALSE(fs::exists(home / "new-ran"));
  EXPECT_TRUE(updater_entries("helper-").empty());
}

// Staging folders left with a "transaction.json" that no sign-in recovery would settle: one that does
// not parse, a journal of a swap its user may not read, and one that parses but names another staging
// folder's release (a data folder moved after an interrupted update leaves one). None can undo
// anything, so the update is offered beside them; each is named in the log and left where it is, and
// none gets a helper copy or a sign-in entry, which would fail at every sign-in.
TEST_F(LinuxUser, AJournalNoRecoveryWouldSettleHoldsBackNoUpdate) {
  ASSERT_TRUE(x.ok());
  install();
  const fs::path garbled = updater / "unpack.4321" / "transaction.json";
  const fs::path unreadable = updater / "unpack.4322" / "transaction.json";
  const fs::path foreign = updater / "unpack.4444" / "transaction.json";
  put(garbled, "not a journal");
  put(unreadable, *updater::serialize_journal(
                      {app, unreadable.parent_path() / "Varnock", updater / "previous" / "Varnock", false, 2}));
  const std::string foreign_text = *updater::serialize_journal(
      {app, updater / "unpack.999" / "Varnock", updater / "previous" / "Varnock", false, 2});
  put(foreign, foreign_text);
  make_private(updater.parent_path());
  ::chmod(unreadable.c_str(), 0);
  serve_release();
  ShellProcess shell(x, options("later"));
  ASSERT_TRUE(wait_for([&] { return shell.stderr_text().find("updater: Later\n") != std::string::npos; }, 60s))
      << "no update was offered\n" << shell.stderr_text();
  shell.stop();
  const std::string err = shell.stderr_text();
  EXPECT_NE(err.find("updater: " + garbled.string() + " does not parse"), std::string::npos) << err;
  EXPECT_NE(err.find("updater: " + unreadable.string() + " cannot be read"), std::string::npos) << err;
  EXPECT_NE(err.find("updater: " + foreign.string() + " names the staged release " +
                     (updater / "unpack.999" / "Varnock").string() + ", not its own"),
            std::string::npos) << err;
  EXPECT_EQ(err.find("not settled yet"), std::string::npos) << err;
  EXPECT_EQ(read_file(garbled), "not a journal");
  EXPECT_EQ(read_file(foreign), foreign_text);
  struct stat st {};
  ASSERT_EQ(::lstat(unreadable.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_EQ(st.st_uid, user.uid);
  EXPECT_TRUE(updater_entries("helper-").empty()) << updater_entries("helper-").size() << " helper copies";
  EXPECT_FALSE(fs::exists(entry)) << read_file(entry);
}

TEST_F(LinuxUser, ArchiveThatFailsVerificationInstallsNothingAndTheSheetSaysSo) {
  ASSERT_TRUE(x.ok());
  // The test build of the same start-up, so the page's sheet can be read.
  install("varnock-test-shell");
  const std::string installed = read_file(app / "varnock");
  serve_release("linux", true);
  ShellProcess shell(x, options("install", true));
  ASSERT_TRUE(wait_for([&] { return shell.stderr_text().find("updater: update failed: ") != std::string::npos; }, 60s))
      << shell.stderr_text();
  EXPECT_NE(shell.stderr_text().find("updater: update failed: Digest\n"), std::string::npos) << shell.stderr_text();
  std::string sheet;
  ASSERT_TRUE(wait_for([&] {
    auto text = shell.eval("main", "const s = document.getElementById('varnock-update-sheet'); return s ? s.textContent : ''");
    sheet = text && text->is_string() ? text->get<std::string>() : "";
    return sheet.find("The update was not installed") != std::string::npos;
  }, 10s)) << sheet;
  EXPECT_NE(sheet.find("The download did not match its signed checksum; nothing was installed."), std::string::npos)
      << sheet;
  shell.stop();
  EXPECT_EQ(read_file(app / "varnock"), installed);
  EXPECT_FALSE(fs::exists(updater / "previous" / "Varnock"));
  EXPECT_TRUE(updater_entries("unpack.").empty());
}

// A folder above the local data that a group of other users may write (here ~/.local): the updater
// stays off from the start, says which folder and why, and Varnock runs on.
TEST_F(LinuxUser, AFolderAnotherGroupMayWriteTurnsUpdatesOffAndIsNamed) {
  ASSERT_TRUE(x.ok());
  auto group = shared_group();
  if (!group) GTEST_SKIP() << "the test's user is in no group but its own";
  install();
  const std::string installed = read_file(app / "varnock");
  serve_release();
  const std::string why = share_local_folder(*group);
  ShellProcess shell(x, options("install"));
  const std::string line = "updater: updates are off: " + why + "\n";
  ASSERT_TRUE(wait_for([&] { return shell.stderr_text().find(line) != std::string::npos; }, 60s)) << shell.stderr_text();
  EXPECT_FALSE(shell.wait(1s).has_value()) << "the shell ended\n" << shell.stderr_text();
  EXPECT_TRUE(server.requests().empty());
  shell.stop();
  EXPECT_EQ(read_file(app / "varnock"), installed);
  EXPECT_FALSE(fs::exists(updater));
  EXPECT_FALSE(fs::exists(entry));
}

// The same folder changed while the release downloads: the round refuses it before the application
// quits for the helper. The organizer sees the failure, Varnock keeps running, and the round leaves
// no staged release, journal, helper copy or sign-in entry behind.
TEST_F(LinuxUser, AFolderThatChangesBeforeTheHandOffEndsTheUpdateWhileVarnockRuns) {
  ASSERT_TRUE(x.ok());
  auto group = shared_group();
  if (!group) GTEST_SKIP() << "the test's user is in no group but its own";
  install();
  const std::string installed = read_file(app / "varnock");
  Release r = serve_release("linux", false, "", true);
  ShellProcess shell(x, options("install"));
  ASSERT_TRUE(wait_for([&] {
    auto seen = server.requests();
    return std::find(seen.begin(), seen.end(), archive_path(r)) != seen.end();
  }, 60s)) << shell.stderr_text();
  const std::string why = share_local_folder(*group);
  server.release(archive_path(r));
  ASSERT_TRUE(wait_for([&] { return shell.stderr_text().find("updater: update failed: ") != std::string::npos; }, 60s))
      << shell.stderr_text();
  const std::string err = shell.stderr_text();
  EXPECT_NE(err.find("updater: the update cannot go on: " + why + "\nupdater: update failed: Io\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("relaunching"), std::string::npos) << err;
  EXPECT_FALSE(shell.wait(1s).has_value()) << "the shell ended\n" << err;
  shell.stop();
  EXPECT_EQ(read_file(app / "varnock"), installed);
  EXPECT_FALSE(fs::exists(home / "new-ran"));
  EXPECT_TRUE(updater_entries("unpack.").empty());
  EXPECT_TRUE(updater_entries("helper-").empty());
  EXPECT_FALSE(fs::exists(updater / "previous"));
  EXPECT_FALSE(fs::exists(updater / "helper.log"));
  EXPECT_FALSE(fs::exists(entry));
}

// A swap that fails before it moves anything (here: the backup folder cannot be changed, so the
// backup of the update before cannot be moved aside) moves nothing, and the program that quit for
// the update runs again.
TEST_F(LinuxUser, RefusedSwapLeavesTheProgramRunning) {
  ASSERT_TRUE(x.ok());
  install();
  const std::string installed = read_file(app / "varnock");
  put(updater / "previous" / "Varnock" / "varnock", "the version the update before replaced");
  make_private(updater.parent_path());
  ::chmod((updater / "previous").c_str(), 0500);
  user.hand_over(data);
  serve_release();
  ShellProcess shell(x, options("install"));
  auto status = shell.wait(90s);
  ASSERT_TRUE(status.has_value()) << shell.stderr_text();
  ASSERT_TRUE(wait_for([&] { return read_file(updater / "helper.log").find("result=Err(Io)") != std::string::npos; },
                       60s))
      << read_file(updater / "helper.log");
  EXPECT_TRUE(wait_for([&] { return !processes_running(app / "varnock").empty(); }, 30s))
      << "no Varnock runs after the refused update\n" << read_file(updater / "helper.log");
  EXPECT_EQ(read_file(app / "varnock"), installed);
  EXPECT_FALSE(fs::exists(home / "new-ran"));
  EXPECT_EQ(read_file(updater / "previous" / "Varnock" / "varnock"), "the version the update before replaced");
  // Nothing of the transaction is left for a later update to meet: no journal, sign-in entry or
  // helper copy, and the restarted program clears its staging folder.
  EXPECT_TRUE(wait_for([&] {
    return !fs::exists(entry) && updater_entries("helper-").empty() && updater_entries("unpack.").empty();
  }, 30s)) << "the refused transaction left " << updater_entries("helper-").size() << " helper copies, "
           << updater_entries("unpack.").size() << " staging folders";
  ::chmod((updater / "previous").c_str(), 0700);
}

// After one normal update ("previous/Varnock" holds the version it replaced), a backup that the
// updater keeps for a swap it cannot settle now ("previous/Varnock.older", named in a journal that
// earlier versions wrote) stands beside it. The next Install installs on its first try, the kept
// backup stays where that journal's settling finds it, and no helper copy or sign-in entry is left
// for a journal nothing can settle; once the journal can be settled, its recovery keeps the update
// that completed since.
TEST_F(LinuxUser, ABackupKeptForAnUnsettledSwapNeverBlocksTheNextUpdate) {
  ASSERT_TRUE(x.ok());
  const fs::path previous = updater / "previous" / "Varnock", kept = updater / "previous" / "Varnock.older";
  const fs::path journal_dir = updater / "unpack.4444", journal = journal_dir / "transaction.json";
  struct Case {
    const char* name;
    std::optional<fs::path> journal_names;  // the staged release the journal names; none: no journal
    bool unreadable;                        // the journal cannot be read until the user puts it right
  } cases[] = {
      {"a refused journal naming a staging folder that is gone", updater / "unpack.999" / "Varnock", false},
      {"a journal that cannot be read, settled by its sign-in recovery once it can", journal_dir / "Varnock", true},
      {"an older folder no journal names", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_afresh();
    const std::string installed = read_file(app / "varnock");
    put(previous / "varnock", "the version the normal update replaced");
    put(kept / "varnock", "the backup the unsettled swap keeps");
    std::string journal_text;
    if (c.journal_names) {
      journal_text = *updater::serialize_journal({app, *c.journal_names, previous, true, 3});
      put(journal, journal_text);
    }
    make_private(updater.parent_path());
    if (c.unreadable) ::chmod(journal.c_str(), 0);
    Release r = serve_release();

    ShellProcess shell(x, options("install"));
    auto status = shell.wait(90s);
    ASSERT_TRUE(status.has_value()) << "the shell did not exit for the update\n" << shell.stderr_text();
    EXPECT_TRUE(wait_for([&] { return !read_file(home / "new-ran").empty(); }, 60s))
        << "the first Install did not install\n" << read_file(updater / "helper.log");
    // Compared as a whole: a program's bytes make no readable message.
    EXPECT_TRUE(read_file(app / "varnock") == r.files["varnock"]) << "the release is not installed";
    EXPECT_TRUE(read_file(previous / "varnock") == installed) << "the replaced version is not the backup";
    EXPECT_EQ(read_file(kept / "varnock"), "the backup the unsettled swap keeps");
    if (c.journal_names) {
      EXPECT_EQ(read_file(journal), journal_text);
    }
    // Every helper copy goes with the swap it was made for, one that failed before it began too; a
    // journal nothing can settle (unreadable, or another staging folder's) keeps no copy or entry.
    EXPECT_TRUE(wait_for([&] {
      return read_file(updater / "helper.log").find(" result=") != std::string::npos &&
             updater_entries("helper-").empty() && !fs::exists(entry);
    }, 20s)) << updater_entries("helper-").size() << " helper copies\n" << read_file(updater / "helper.log");
    const std::string log = read_file(updater / "helper.log");
    EXPECT_EQ(log.find("result=Err("), std::string::npos) << log;
    for (const std::string& name : updater_entries("")) {
      EXPECT_TRUE(name == "previous" || name == "high-water.json" || name == "helper.log" || name == "unpack.4444")
          << name;
    }
    for (const auto& e : fs::directory_iterator(updater / "previous"))
      EXPECT_TRUE(e.path() == previous || e.path() == kept) << e.path() << " is left";
    if (!c.unreadable || HasFailure()) continue;

    // What refused the journal is put right; the sign-in recovery settles it with a copy of its own.
    ::chmod(journal.c_str(), 0600);
    const fs::path copy = updater / "helper-4444-0123456789abcdef0123456789abcdef.exe";
    fs::copy_file(dist / "varnock", copy);
    make_private(updater.parent_path());
    ASSERT_NO_FATAL_FAILURE(add_sign_in_entry(copy, journal_dir));
    user.hand_over(home);
    ASSERT_EQ(user.run({"/usr/bin/gio", "launch", entry.string()}, session_env(), base / "gio.log"), 0)
        << read_file(base / "gio.log");
    ASSERT_TRUE(wait_for([&] { return read_file(updater / "helper.log").find("updater recovery: time=") != std::string::npos; },
                         30s)) << read_file(updater / "helper.log");
    EXPECT_EQ(read_file(updater / "helper.log").find("result=Err("), std::string::npos) << read_file(updater / "helper.log");
    // A journal an earlier version wrote names nothing of what its swap installed, and no catalog is
    // staged beside it to tell its release from a later one: the installation stays (a later update
    // completed), the backup stays the version that update replaced, and the journal's own backup,
    // which "previous" accounts for, goes.
    EXPECT_TRUE(read_file(app / "varnock") == r.files["varnock"]) << "the update that completed was undone";
    EXPECT_TRUE(read_file(previous / "varnock") == installed) << "the backup is not the version replaced last";
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(journal_dir / "Varnock"));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(entry));
  }
}

// An update stopped inside its swap whose journal is refused for a while (its staging folder open to
// every user), then, or not, a later update through the real round and helper, then the journal
// accepted again and settled by the sign-in recovery a session launches. Each row is checked against
// the folders left: the program is the latest completed version (the earlier update's own outcome
// when nothing later completed), no backup folder is left that no journal names, and the sign-in
// entry is there exactly while a journal needs it, naming a program that exists.
TEST_F(LinuxUser, AnUpdateSettledLateNeverUndoesALaterOne) {
  ASSERT_TRUE(x.ok());
  const fs::path backups = updater / "previous", previous = backups / "Varnock";
  const fs::path staging = updater / "unpack.4444", staged = staging / "Varnock";
  const fs::path older = updater::older_folder_for(previous, staging);
  const fs::path copy = updater / "helper-4444-0123456789abcdef0123456789abcdef.exe";
  const std::string before_installed = "the version the installed one replaced";
  struct Case {
    const char* name;
    std::uint8_t phase;  // 1: the installation not yet moved aside; 2: the new version in its place
    bool later_update;
  } cases[] = {
      {"new version in place (phase 2), a later update completes, then the settling", 2, true},
      {"installation not yet moved aside (phase 1), a later update completes, then the settling", 1, true},
      {"new version in place (phase 2), nothing later, then the settling", 2, false},
      {"installation not yet moved aside (phase 1), nothing later, then the settling", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_afresh();
    // Versions told apart by their bytes; the earlier update's is a working program too, since the
    // later update runs from it.
    const std::string installed = read_file(app / "varnock");
    const std::string earlier = installed + "\nthe earlier update's version";
    // What the earlier update's swap had done when it stopped, with the journal it wrote.
    put(older / "varnock", before_installed);
    put(staged / "varnock", earlier);
    fs::permissions(staged / "varnock", fs::perms::owner_all, fs::perm_options::replace);
    const std::string installs = updater::folder_identity(staged).value_or("");
    ASSERT_FALSE(installs.empty());
    if (c.phase >= 2) {
      fs::rename(app, previous);
      fs::rename(staged, app);
    }
    write_file(staging / "transaction.json",
               *updater::serialize_journal({app, staged, previous, true, c.phase, older, installs}));
    fs::copy_file(dist / "varnock", copy);
    make_private(updater.parent_path());
    ASSERT_NO_FATAL_FAILURE(add_sign_in_entry(copy, staging));
    // Refused: a folder every user may change.
    ::chmod(staging.c_str(), 0777);
    user.hand_over(home);

    // The entry is there and runs a program that exists.
    const auto entry_runs_a_program = [&](const char* when) {
      const std::string text = read_file(entry);
      const auto exec = text.find("\nExec=");
      if (exec == std::string::npos) return std::string(when) + ": no sign-in entry\n";
      const auto start = exec + 6, space = text.find(' ', start);
      const fs::path program = text.substr(start, space - start);
      if (!fs::exists(program)) return std::string(when) + ": the sign-in entry runs " + program.string() + ", which is gone\n";
      if (text.find(staging.string()) == std::string::npos) return std::string(when) + ": the entry settles another journal\n";
      return std::string();
    };
    EXPECT_EQ(entry_runs_a_program("laid out"), "");

    Release r;
    if (c.later_update) {
      r = serve_release();
      ShellProcess shell(x, options("install"));
      auto status = shell.wait(90s);
      ASSERT_TRUE(status.has_value()) << "the shell did not exit for the later update\n" << shell.stderr_text();
      ASSERT_TRUE(wait_for([&] { return !read_file(home / "new-ran").empty(); }, 60s))
          << "the later update was not installed\n" << read_file(updater / "helper.log");
      ASSERT_TRUE(wait_for([&] {
        return read_file(updater / "helper.log").find(" result=Ok(())\n") != std::string::npos &&
               updater_entries("unpack.").size() == 1;
      }, 20s)) << read_file(updater / "helper.log");
      EXPECT_TRUE(read_file(app / "varnock") == r.files["varnock"]) << "the later update is not in place";
      EXPECT_EQ(entry_runs_a_program("after the later update"), "") << read_file(updater / "helper.log");
      EXPECT_TRUE(fs::exists(staging / "transaction.json"));
    }

    // Accepted again; the session's next sign-in runs the entry.
    ::chmod(staging.c_str(), 0700);
    std::error_code ec;
    fs::remove(home / "new-ran", ec);
    ASSERT_TRUE(fs::exists(entry)) << "nothing is left that settles the journal";
    ASSERT_EQ(user.run({"/usr/bin/gio", "launch", entry.string()}, session_env(), base / "gio.log"), 0)
        << read_file(base / "gio.log");
    ASSERT_TRUE(wait_for([&] { return read_file(updater / "helper.log").find("updater recovery: time=") != std::string::npos; },
                         30s)) << read_file(updater / "helper.log");
    EXPECT_NE(read_file(updater / "helper.log").find("updater recovery: time=" ), std::string::npos);
    EXPECT_EQ(read_file(updater / "helper.log").find("result=Err("), std::string::npos) << read_file(updater / "helper.log");
    // The recovery started the installed program.
    if (c.later_update) {
      EXPECT_TRUE(wait_for([&] { return !read_file(home / "new-ran").empty(); }, 30s)) << "the installed program did not start";
    } else {
      EXPECT_TRUE(wait_for([&] { return !processes_running(app / "varnock").empty(); }, 30s))
          << "the installed program did not start";
      for (pid_t pid : processes_running(app / "varnock")) ::kill(pid, SIGKILL);
    }

    // The program: the later update's when it completed; else the earlier update undone as its journal
    // says. Compared whole: a program's bytes make no readable message.
    const std::string want_app = c.later_update ? r.files["varnock"] : installed;
    EXPECT_TRUE(read_file(app / "varnock") == want_app) << "the program is not the latest completed version";
    const std::string want_previous = !c.later_update ? before_installed : c.phase >= 2 ? earlier : installed;
    EXPECT_TRUE(read_file(previous / "varnock") == want_previous) << "the backup is not the version replaced last";
    // Nothing of the settled transaction is left.
    for (const auto& e : fs::directory_iterator(backups)) EXPECT_EQ(e.path(), previous) << "left without a journal";
    EXPECT_FALSE(fs::exists(staging / "transaction.json")) << "its journal is left";
    EXPECT_FALSE(fs::exists(entry)) << "the sign-in entry is left with no journal";
    EXPECT_TRUE(updater_entries("helper-").empty()) << updater_entries("helper-").size() << " helper copies left";
  }
}

// A journal left in the updater folder, as a user meets it: the sign-in entry and helper copy the
// version before made for it, a sign-in, the real round with Install (unless the row says not), and
// another sign-in. Each row is checked against the folders left, as `left` writes them.
void LinuxUser::journal_left_behind(const std::vector<LeftJournalRow>& rows) {
  using Kind = LeftJournal;
  ASSERT_TRUE(x.ok());
  const fs::path backups = updater / "previous", previous = backups / "Varnock", shared_older = backups / "Varnock.older";
  const fs::path staging = updater / "unpack.4444", staged = staging / "Varnock", journal = staging / "transaction.json";
  const fs::path copy = updater / "helper-4444-0123456789abcdef0123456789abcdef.exe";
  for (const LeftJournalRow& row : rows) {
    SCOPED_TRACE(row.name);
    install_afresh();
    const std::string installed = read_file(app / "varnock");
    // The earlier update's release: a working program, told apart by its bytes.
    const std::string earlier = installed + "\nthe earlier update's version";
    const std::string before = "the version the installed one replaced";
    std::string journal_text;
    switch (row.kind) {
      case Kind::Unreadable:
      case Kind::RefusedForNow:
        // Stopped before it moved anything; it names its own places.
        put(staged / "varnock", earlier);
        journal_text = *updater::serialize_journal({app, staged, previous, false, 1});
        break;
      case Kind::ForeignStaged:
        put(staged / "varnock", earlier);
        journal_text = *updater::serialize_journal({app, updater / "unpack.999" / "Varnock", previous, false, 2});
        break;
      case Kind::ForeignInstall:
        put(staged / "varnock", earlier);
        journal_text = *updater::serialize_journal({base / "elsewhere" / "Varnock", staged, previous, false, 2});
        break;
      case Kind::EarlierLater:
      case Kind::EarlierNothingLater: {
        // Stopped once its release was in place; five members, as earlier versions wrote them, the
        // backup of the update before in the folder every transaction shared, and the catalog the
        // round staged beside it.
        put(staging / "signed-catalog.json", staged_catalog({{"varnock", earlier}}));
        put(shared_older / "varnock", before);
        fs::rename(app, previous);
        put(app / "varnock", earlier);
        fs::permissions(app, fs::perms::owner_all, fs::perm_options::replace);
        fs::permissions(app / "varnock", fs::perms::owner_all, fs::perm_options::replace);
        journal_text = *updater::serialize_journal({app, staged, previous, true, 3});
        break;
      }
    }
    put(journal, journal_text);
    // What the version before made for it: a helper copy and the sign-in entry that runs it.
    fs::copy_file(dist / "varnock", copy);
    make_private(updater.parent_path());
    ASSERT_NO_FATAL_FAILURE(add_sign_in_entry(copy, staging));
    if (row.kind == Kind::Unreadable) ::chmod(journal.c_str(), 0);
    if (row.kind == Kind::RefusedForNow || row.kind == Kind::EarlierLater) ::chmod(staging.c_str(), 0777);
    user.hand_over(home);

    std::string sign_ins = "sign-ins:";
    const auto version = [&](const fs::path& program) -> std::string {
      if (!fs::exists(program)) return "none";
      const std::string bytes = read_file(program);
      if (bytes == installed) return "0.1.48";
      if (bytes == earlier) return "earlier";
      if (bytes == before) return "before";
      return bytes.find("new-ran") != std::string::npos ? "0.1.49" : "unknown";
    };
    // The session's sign-in runs the entry, if there is one; what the recovery settled started the
    // program, which is stopped before it makes a round of its own.
    const auto sign_in = [&] {
      if (!fs::exists(entry)) {
        sign_ins += " -";
        return;
      }
      const auto results = [&] {
        const std::string log = read_file(updater / "helper.log");
        std::vector<std::string> seen;
        for (auto at = log.find("updater recovery: time="); at != std::string::npos;
             at = log.find("updater recovery: time=", at + 1)) {
          const auto from = log.find(" result=", at) + 8;
          seen.push_back(log.substr(from, log.find('\n', from) - from));
        }
        return seen;
      };
      const std::size_t before_count = results().size();
      std::error_code ec;
      fs::remove(home / "new-ran", ec);
      ASSERT_EQ(user.run({"/usr/bin/gio", "launch", entry.string()}, session_env(), base / "gio.log"), 0)
          << read_file(base / "gio.log");
      ASSERT_TRUE(wait_for([&] { return results().size() > before_count; }, 30s)) << read_file(updater / "helper.log");
      const std::string result = results().back();
      sign_ins += " " + result;
      if (result == "Ok(())") {
        if (version(app / "varnock") == "0.1.49")
          EXPECT_TRUE(wait_for([&] { return !read_file(home / "new-ran").empty(); }, 30s)) << "nothing was started";
        else
          EXPECT_TRUE(wait_for([&] { return !processes_running(app / "varnock").empty(); }, 30s)) << "nothing was started";
        for (pid_t pid : processes_running(app / "varnock")) ::kill(pid, SIGKILL);
      }
    };

    ASSERT_NO_FATAL_FAILURE(sign_in());
    std::string round_said;
    if (row.kind != Kind::EarlierNothingLater) {
      Release r = serve_release();
      std::error_code ec;
      fs::remove(home / "new-ran", ec);
      fs::remove(home / "stderr.txt", ec);  // the last row's
      ShellProcess shell(x, options("install"));
      auto status = shell.wait(90s);
      round_said = shell.stderr_text();
      ASSERT_TRUE(status.has_value()) << "the shell did not exit for the update\n" << round_said;
      ASSERT_TRUE(wait_for([&] { return !read_file(home / "new-ran").empty(); }, 60s))
          << "the update was not installed\n" << round_said << read_file(updater / "helper.log");
      ASSERT_TRUE(wait_for([&] {
        return read_file(updater / "helper.log").find("updater helper: time=") != std::string::npos &&
               updater_entries("unpack.").size() == 1;
      }, 20s)) << read_file(updater / "helper.log");
      // The round names a journal no recovery settles now once, with where it lies.
      if (row.kind != Kind::EarlierLater && row.kind != Kind::RefusedForNow) {
        const std::string named = "updater: " + journal.string() + " ";
        const auto at = round_said.find(named);
        EXPECT_NE(at, std::string::npos) << round_said;
        EXPECT_EQ(round_said.find(named, at + 1), std::string::npos) << "named more than once\n" << round_said;
      }
    }
    if (row.kind == Kind::EarlierLater) ::chmod(staging.c_str(), 0700);
    ASSERT_NO_FATAL_FAILURE(sign_in());

    // The folders left.
    std::string left = sign_ins + "; Updater/:";
    const auto short_name = [](const std::string& name) {
      if (!name.starts_with("helper-") || !name.ends_with(".exe")) return name;
      const std::string id = name.substr(7, name.find('-', 7) - 7);
      return "helper-" + (id == "4444" ? id : std::string("<pid>"));
    };
    std::vector<std::string> names;
    for (const std::string& name : updater_entries("")) names.push_back(short_name(name));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) left += " " + name;
    left += "; entry: ";
    if (!fs::exists(entry)) {
      left += "none";
    } else {
      const std::string text = read_file(entry);
      const auto exec = text.find("\nExec=");
      const auto start = exec + 6, space = text.find(' ', start);
      const fs::path program = exec == std::string::npos ? fs::path() : fs::path(text.substr(start, space - start));
      left += short_name(program.filename().string()) + (fs::exists(program) ? "" : " (gone)");
      left += text.find(" " + staging.string()) != std::string::npos ? " unpack.4444" : " (another journal)";
    }
    left += "; previous/:";
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(backups))
      kept.push_back(e.path().filename().string() + "=" + version(e.path() / "varnock"));
    std::sort(kept.begin(), kept.end());
    for (const std::string& k : kept) left += " " + k;
    left += "; program: " + version(app / "varnock");
    std::printf("[ %s ]\n  %s\n", row.name, left.c_str());
    EXPECT_EQ(left, row.want) << round_said << read_file(updater / "helper.log") << read_file(base / "gio.log");
    // A journal that is not settled stays where it is, as it was.
    if (row.kind != Kind::EarlierLater && row.kind != Kind::EarlierNothingLater) {
      ::chmod(journal.c_str(), 0600);
      EXPECT_EQ(read_file(journal), journal_text);
    } else {
      EXPECT_FALSE(fs::exists(journal));
    }
    ::chmod(staging.c_str(), 0700);
  }
}

// Only a journal a recovery can settle, now or once a folder is put right, keeps an entry and a copy;
// one that none can (unreadable, another installation's) is left where it is with neither, and those
// the version before made for it go.
struct NamedLeftJournal {
  const char* name;  // the row's name in the test's
  LeftJournalRow row;
};
void PrintTo(const NamedLeftJournal& r, std::ostream* os) { *os << r.row.name; }
const std::string kNothingSettles =
    "sign-ins: Err(Io) -; Updater/: helper.log high-water.json previous unpack.4444; entry: none; "
    "previous/: Varnock=0.1.48; program: 0.1.49";
const NamedLeftJournal kUnsettledJournals[] = {
    {"Unreadable", {"an unreadable journal", LeftJournal::Unreadable, kNothingSettles}},
    {"NamingAnotherStagingFoldersRelease",
     {"a journal naming another staging folder's release", LeftJournal::ForeignStaged, kNothingSettles}},
    {"NamingAnInstallationOutsideTheHome",
     {"a journal naming an installation outside the home", LeftJournal::ForeignInstall, kNothingSettles}},
    {"RefusedForNow",
     {"a journal refused for now (its staging folder open to every user)", LeftJournal::RefusedForNow,
      "sign-ins: Err(Io) Err(Io); Updater/: helper-4444 helper.log high-water.json previous unpack.4444; "
      "entry: helper-4444 unpack.4444; previous/: Varnock=0.1.48; program: 0.1.49"}},
};

class AJournalNothingCanSettle : public LinuxUser, public ::testing::WithParamInterface<NamedLeftJournal> {};

TEST_P(AJournalNothingCanSettle, KeepsNoSignInEntryOrCopy) { journal_left_behind({GetParam().row}); }

INSTANTIATE_TEST_SUITE_P(LinuxUser, AJournalNothingCanSettle, ::testing::ValuesIn(kUnsettledJournals),
                         [](const ::testing::TestParamInfo<NamedLeftJournal>& info) { return std::string(info.param.name); });

// A journal an earlier version wrote (no "installs"), settled after a later update completed, tells
// its own release from the later one by its staged catalog's manifest, and keeps the later one.
TEST_F(LinuxUser, AnEarlierVersionsJournalSettledLateNeverUndoesALaterUpdate) {
  journal_left_behind({
      {"an earlier version's phase-3 journal, refused while a later update completes, then settled",
       LeftJournal::EarlierLater,
       "sign-ins: Err(Io) Ok(()); Updater/: helper.log high-water.json previous unpack.4444; entry: none; "
       "previous/: Varnock=earlier; program: 0.1.49"},
      {"an earlier version's phase-3 journal, nothing later, settled", LeftJournal::EarlierNothingLater,
       "sign-ins: Ok(()) -; Updater/: helper.log previous unpack.4444; entry: none; "
       "previous/: Varnock=before; program: 0.1.48"},
  });
}

// The sign-in recovery as a session runs it: the autostart entry launched through GIO with nothing
// but HOME, the XDG folders and DISPLAY in the environment.
TEST_F(LinuxUser, SignInRecoverySettlesASwapKilledBetweenItsRenames) {
  ASSERT_TRUE(x.ok());
  struct Case {
    const char* name;
    std::uint8_t phase;  // 5 is refused by the reader
    bool settles;
  } cases[] = {{"killed between the two renames", 2, true}, {"a journal nothing can settle", 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data / "Programs", ec);
    fs::remove_all(updater, ec);
    fs::remove(home / "old-ran", ec);
    // The state a swap leaves when it is killed after moving the installation to "previous" and
    // before moving the new version in: the journal says phase 2.
    const fs::path staging = updater / "unpack.777", staged = staging / "Varnock", previous = updater / "previous" / "Varnock";
    const std::string old_program = "#!/bin/sh\nprintf '%s' \"$PWD\" > " + quoted((home / "old-ran").string()) + "\n";
    put(previous / "varnock", old_program);
    fs::permissions(previous / "varnock", fs::perms::owner_all);
    put(staged / "varnock", "the new program");
    fs::create_directories(app.parent_path());
    write_file(staging / "transaction.json", *updater::serialize_journal({app, staged, previous, false, c.phase}));
    const fs::path helper = updater / "helper-777-0123456789abcdef0123456789abcdef.exe";
    fs::copy_file(dist / "varnock", helper);
    fs::permissions(helper, fs::perms::owner_all, fs::perm_options::replace);
    for (const fs::path& p : {data / "Programs", updater.parent_path(), updater, updater / "previous", staging})
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_NO_FATAL_FAILURE(add_sign_in_entry(helper, staging));
    ASSERT_TRUE(fs::exists(entry));

    user.hand_over(home);
    ASSERT_EQ(user.run({"/usr/bin/gio", "launch", entry.string()}, session_env(), base / "gio.log"), 0)
        << read_file(base / "gio.log");
    const std::string result = c.settles ? "result=Ok(())" : "result=Err(Io)";
    ASSERT_TRUE(wait_for([&] { return read_file(updater / "helper.log").find(result) != std::string::npos; }, 30s))
        << read_file(updater / "helper.log");
    if (c.settles) {
      ASSERT_TRUE(wait_for([&] { return !read_file(home / "old-ran").empty(); }, 30s)) << "the installation did not start";
      EXPECT_EQ(read_file(home / "old-ran"), app.string());
      EXPECT_EQ(read_file(app / "varnock"), old_program);
      EXPECT_EQ(read_file(staged / "varnock"), "the new program");
      EXPECT_FALSE(fs::exists(staging / "transaction.json"));
      EXPECT_FALSE(fs::exists(entry));
    } else {
      // Left where it is, and nothing moved; the entry and the copy it ran from go, since they would
      // fail at every sign-in.
      EXPECT_TRUE(fs::exists(staging / "transaction.json"));
      EXPECT_TRUE(wait_for([&] { return !fs::exists(entry) && !fs::exists(helper); }, 10s))
          << "a recovery that nothing can settle kept its entry or copy";
      EXPECT_FALSE(fs::exists(app));
      EXPECT_FALSE(fs::exists(home / "old-ran"));
    }
  }
}

// A swap stopped once the new version was in place, its helper copy and sign-in entry gone since:
// the next start holds the update back, makes a copy of itself for the journal with the entry
// naming it, and the recovery a session runs from that entry settles it.
TEST_F(LinuxUser, AJournalWhoseHelperCopyIsGoneGetsOneAndItsSignInRecoverySettlesIt) {
  ASSERT_TRUE(x.ok());
  install();
  const std::string installed = read_file(app / "varnock");
  const fs::path staging = updater / "unpack.777", staged = staging / "Varnock", previous = updater / "previous" / "Varnock";
  const std::string old_program = "#!/bin/sh\nprintf '%s' \"$PWD\" > " + quoted((home / "old-ran").string()) + "\n";
  put(previous / "varnock", old_program);
  fs::permissions(previous / "varnock", fs::perms::owner_all);
  put(staging / "transaction.json", *updater::serialize_journal({app, staged, previous, false, 3}));
  // The journal is of an earlier version (five members): the catalog staged beside it names the
  // release its swap put in place.
  put(staging / "signed-catalog.json", staged_catalog({{"varnock", installed}}));
  make_private(updater.parent_path());

  ShellProcess shell(x, options("later"));
  ASSERT_TRUE(wait_for([&] {
    return shell.stderr_text().find("updater: an earlier update is not settled yet; no update is offered until it is\n") !=
           std::string::npos;
  }, 60s)) << shell.stderr_text();
  shell.stop();
  const auto copies = updater_entries("helper-777-");
  ASSERT_EQ(copies.size(), 1u) << "no helper copy was made for the journal\n" << shell.stderr_text();
  EXPECT_EQ(read_file(updater / copies[0]), installed);
  ASSERT_TRUE(fs::exists(entry)) << "no sign-in entry names it";
  EXPECT_NE(read_file(entry).find(copies[0]), std::string::npos) << read_file(entry);

  user.hand_over(home);
  ASSERT_EQ(user.run({"/usr/bin/gio", "launch", entry.string()}, session_env(), base / "gio.log"), 0)
      << read_file(base / "gio.log");
  ASSERT_TRUE(wait_for([&] { return !read_file(home / "old-ran").empty(); }, 30s)) << read_file(updater / "helper.log");
  EXPECT_EQ(read_file(home / "old-ran"), app.string());
  EXPECT_NE(read_file(updater / "helper.log").find("updater recovery: time="), std::string::npos);
  EXPECT_EQ(read_file(app / "varnock"), old_program);
  EXPECT_EQ(read_file(staged / "varnock"), installed);
  EXPECT_FALSE(fs::exists(staging / "transaction.json"));
  EXPECT_FALSE(fs::exists(entry));
}

// The README allows running scripts/install again while Varnock runs: the running copy's file is
// replaced (the kernel then names it "... (deleted)"), and it still updates the installation it was
// started from.
TEST_F(LinuxUser, ACopyReinstalledWhileItRunsStillUpdatesItsInstallation) {
  ASSERT_TRUE(x.ok());
  install();
  Release r = serve_release();
  ShellProcess shell(x, options("install"));
  const fs::path proc_exe = "/proc/" + std::to_string(shell.pid()) + "/exe";
  ASSERT_TRUE(wait_for([&] {
    std::error_code ec;
    return fs::read_symlink(proc_exe, ec) == app / "varnock";
  }, 30s)) << shell.stderr_text();
  install();
  {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(proc_exe, ec).string(), (app / "varnock").string() + " (deleted)")
        << "the re-install did not replace the running file";
  }
  const std::string reinstalled = read_file(app / "varnock");

  auto status = shell.wait(90s);
  const std::string err = shell.stderr_text();
  ASSERT_TRUE(status.has_value()) << "the shell did not exit for the update\n" << err;
  EXPECT_NE(err.find("updater: installing 0.1.49 and relaunching\n"), std::string::npos) << err;
  ASSERT_TRUE(wait_for([&] { return !read_file(home / "new-ran").empty(); }, 60s))
      << "the new program never ran\n" << read_file(updater / "helper.log");
  EXPECT_EQ(read_file(home / "new-ran"), app.string());
  EXPECT_EQ(read_file(app / "varnock"), r.files["varnock"]);
  EXPECT_EQ(read_file(updater / "previous" / "Varnock" / "varnock"), reinstalled);
}

// Kill points of the helper, with the later update or the uninstall that follows, as a user meets
// them: nothing is left that nothing will settle, and an uninstall leaves only the organizer's data.
TEST_F(LinuxUser, HelperKilledBeforeItsSwapThenALaterUpdateThenUninstall) {
  ASSERT_TRUE(x.ok());
  install();
  Release r = serve_release();
  // The helper is killed while it waits for the application that handed over to it.
  WaitingHelper w = start_waiting_helper(r, "999");
  ASSERT_GT(w.helper, 0);
  const bool ready = wait_for([&] { return fs::exists(w.staging / "helper-ready"); }, 30s);
  // An uninstall while the helper runs would be undone by its swap: it is refused and removes nothing.
  const int uninstall_meanwhile = ready ? run_install({"--uninstall"}) : 0;
  const std::string uninstall_log = read_file(base / "install.log");
  kill_helper(w);
  end_parent(w);
  ASSERT_TRUE(ready) << read_file(updater / "helper.log");
  EXPECT_NE(uninstall_meanwhile, 0);
  EXPECT_NE(uninstall_log.find("scripts/install: an update of Varnock is being installed; run this again when it is done\n"),
            std::string::npos) << uninstall_log;
  EXPECT_TRUE(fs::exists(app / "varnock")) << "the program was removed beside a running helper";
  EXPECT_TRUE(fs::exists(w.copy));
  ASSERT_TRUE(wait_for([&] { return processes_running(w.copy).empty(); }, 10s));
  ASSERT_TRUE(fs::exists(entry)) << "the killed helper registered no sign-in entry";

  // The later update: the killed transaction is settled at this start, the update goes through,
  // and nothing of either is left.
  ShellProcess shell(x, options("install"));
  auto status = shell.wait(90s);
  const std::string err = shell.stderr_text();
  ASSERT_TRUE(status.has_value()) << "the shell did not exit for the update\n" << err;
  EXPECT_NE(err.find("updater: an update stopped before its swap was settled (unpack.999)\n"), std::string::npos)
      << err;
  ASSERT_TRUE(wait_for([&] { return !read_file(home / "new-ran").empty(); }, 60s))
      << "the new program never ran\n" << read_file(updater / "helper.log");
  EXPECT_EQ(read_file(app / "varnock"), r.files["varnock"]);
  ASSERT_TRUE(wait_for_helper_settled_and_gone()) << read_file(updater / "helper.log");
  EXPECT_FALSE(fs::exists(entry));

  if (!fs::exists(page_cache())) put(page_cache() / "WebKitCache" / "entry", "cached");
  user.hand_over(home / ".cache");
  ASSERT_EQ(run_install({"--uninstall"}), 0) << read_file(base / "install.log");
  expect_only_the_organizers_data_left();
}

TEST_F(LinuxUser, SwapKilledBetweenItsRenamesThenUninstall) {
  ASSERT_TRUE(x.ok());
  lay_out_users_own_files();
  install();
  // The program ran once (it names itself the "varnock:" handler), then an update was killed after
  // moving the installation to "previous" and before moving the new version in.
  {
    ShellProcess shell(x, options("later"));
    ASSERT_TRUE(wait_for([&] { return fs::exists(data / "applications" / "varnock-scheme-handler.desktop"); }, 60s));
    shell.stop();
  }
  const fs::path staging = updater / "unpack.888", staged = staging / "Varnock", previous = updater / "previous" / "Varnock";
  fs::create_directories(previous.parent_path());
  put(staged / "varnock", "the new program");
  write_file(staging / "transaction.json", *updater::serialize_journal({app, staged, previous, false, 2}));
  const fs::path helper = updater / "helper-888-0123456789abcdef0123456789abcdef.exe";
  fs::copy_file(dist / "varnock", helper);
  put(data / "app.zabrio.varnock.engine" / "events" / "club-night.json", "the organizer's data");
  make_private(updater.parent_path());
  fs::rename(app, previous);  // the installation keeps its owner and modes
  ASSERT_NO_FATAL_FAILURE(add_sign_in_entry(helper, staging));

  // An uninstall stopped when it comes to the program folder (the user's Ctrl-C, the session's end)
  // has already removed what would put the program back at sign-in.
  const fs::path stop = home / "stop-at-program";
  put(stop / "rm", "#!/bin/sh\nfor a; do [ \"$a\" = " + quoted(app.string()) + " ] && kill -KILL $PPID; done\n"
                   "exec /bin/rm \"$@\"\n");
  fs::permissions(stop, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::replace);
  fs::permissions(stop / "rm", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                  fs::perms::group_read | fs::perms::others_read, fs::perm_options::replace);
  EXPECT_NE(run_install({"--uninstall"}, stop), 0) << "the uninstall was not stopped";
  EXPECT_FALSE(fs::exists(config / "autostart" / "VarnockUpdate-app.zabrio.varnock.engine.desktop"))
      << "a stopped uninstall left the sign-in entry";
  EXPECT_FALSE(fs::exists(staging / "transaction.json")) << "a stopped uninstall left the journal";

  if (!fs::exists(page_cache())) put(page_cache() / "WebKitCache" / "entry", "cached");
  user.hand_over(home / ".cache");
  ASSERT_EQ(run_install({"--uninstall"}), 0) << read_file(base / "install.log");
  expect_only_the_organizers_data_left(true);
  EXPECT_EQ(read_file(data / "app.zabrio.varnock.engine" / "events" / "club-night.json"), "the organizer's data");
}

// Opened from the menu while an update is being installed: the start waits for the helper, then
// gives way to the program the swap installed (here the new release's program, which records the
// process id it runs under) instead of running on from the replaced copy.
TEST_F(LinuxUser, AStartDuringTheSwapGivesWayToTheInstalledProgram) {
  ASSERT_TRUE(x.ok());
  install();
  Release r = serve_release("linux", false, "#!/bin/sh\necho $$ >> " + quoted((home / "ran").string()) + "\n");
  WaitingHelper w = start_waiting_helper(r, "555");
  ASSERT_GT(w.helper, 0);
  ASSERT_TRUE(wait_for([&] { return fs::exists(w.staging / "helper-ready"); }, 30s)) << read_file(updater / "helper.log");

  ShellProcess shell(x, options("later"));
  ASSERT_TRUE(wait_for([&] {
    return shell.stderr_text().find("updater: an update is being installed; starting once it is done\n") !=
           std::string::npos;
  }, 30s)) << shell.stderr_text();
  EXPECT_FALSE(shell.wait(1s).has_value()) << "the start did not wait for the helper";
  end_parent(w);

  auto status = shell.wait(60s);
  ASSERT_TRUE(status.has_value()) << shell.stderr_text() << read_file(updater / "helper.log");
  EXPECT_EQ(*status, 0);
  EXPECT_NE(read_file(updater / "helper.log").find(" result=Ok(())\n"), std::string::npos) << read_file(updater / "helper.log");
  // Both the helper's relaunch and this start ran the installed program; this start under its own id.
  ASSERT_TRUE(wait_for([&] { return read_file(home / "ran").find(std::to_string(shell.pid()) + "\n") != std::string::npos; }, 10s))
      << read_file(home / "ran");
  EXPECT_EQ(read_file(app / "varnock"), r.files["varnock"]);
}

}  // namespace
}  // namespace varnock::testing
