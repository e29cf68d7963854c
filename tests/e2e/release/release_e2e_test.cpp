// A release from the maintainer's command to an organizer's desktop: a fresh key pair, release
// 0.1.70 built from this tree by `varnock-release`, a new desktop user who installs it from the
// downloaded archive alone (no source tree in sight, no compiler on its PATH), release 0.1.71 into
// the same site folder, and python's static file server serving the two hosts' folders to the
// installed copy through the update transport setting. An expired catalog is answered as such and
// offers nothing; once refreshed, the copy offers, installs and restarts into 0.1.71, which reports
// itself up to date, and the install step the update brought removes it again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support/desktop_user.h"
#include "support/release_builder.h"
#include "support/shell_harness.h"
#include "support/waits.h"

namespace varnock::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFunctionsHost = "functions.varnock-e2e.test";
constexpr const char* kDownloadsHost = "downloads.varnock-e2e.test";
constexpr const char* kCatalogPath = "functions/v1/varnock-desktop-feed/production/engine-ui/linux/x86_64/catalog.json";
constexpr const char* kFirst = "0.1.70";
constexpr const char* kSecond = "0.1.71";
// What the install step may use: the shell's usual tools, nothing that builds.
constexpr const char* kUserTools[] = {"bash", "sh", "env", "dirname", "basename", "id", "mkdir", "grep", "cp",
                                      "chmod", "mv", "rm", "cat", "gio", "awk", "mktemp", "find", "rmdir",
                                      "getent", "cut", "readlink", "timeout", "update-desktop-database",
                                      "gtk-update-icon-cache", "unzip"};
constexpr const char* kUpdateExpired =
    "updater: update check: The update information has expired; try again later. (Expired)\n";
constexpr const char* kUpToDate = "updater: update check: Varnock is up to date. (UpToDate)";

// Starts `argv` (a path) with the test's environment, output and error to `log`; given a passphrase,
// the program reads it from descriptor 3 (a pipe written and closed before it starts). Its pid.
pid_t spawn_logged(const std::vector<std::string>& argv, const fs::path& log, const std::string& passphrase = {}) {
  int pass[2] = {-1, -1};
  if (!passphrase.empty()) {
    if (::pipe2(pass, O_CLOEXEC) != 0) return -1;
    // Far below a pipe's buffer: written whole before the program starts.
    if (::write(pass[1], passphrase.data(), passphrase.size()) != static_cast<ssize_t>(passphrase.size())) return -1;
    ::close(pass[1]);
  }
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (pass[0] >= 0 && ::dup2(pass[0], 3) != 3) ::_exit(126);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  if (pass[0] >= 0) ::close(pass[0]);
  return pid;
}

int run_logged(const std::vector<std::string>& argv, const fs::path& log, std::chrono::milliseconds limit,
               const std::string& passphrase = {}) {
  const pid_t pid = spawn_logged(argv, log, passphrase);
  return pid < 0 ? -1 : wait_for_exit(pid, limit);
}

// The maintainer's checkout as `git` sees it, committed in a copy of its own (scripts/snapshot-checkout):
// a release builds only from a clean checkout, and this tree may be one with changes under test.
std::string snapshot_checkout(const fs::path& tree, const fs::path& into, const fs::path& log) {
  const fs::path script = fs::path(VARNOCK_SOURCE_DIR) / "scripts" / "snapshot-checkout";
  if (run_logged({script.string(), tree.string(), into.string()}, log, 300s) != 0) return {};
  std::string head = read_file(log);
  head = head.substr(0, head.find('\n'));
  return std::regex_match(head, std::regex("[0-9a-f]{40}")) ? head : std::string();
}

// python's own static file server on a free port of 127.0.0.1, serving `root`: it knows nothing of
// Varnock. Its request log goes to `log`.
class StaticFileServer {
 public:
  StaticFileServer(const fs::path& root, const fs::path& log) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string dir = root.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
              dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    if (err >= 0) ::close(err);
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    std::string said;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    std::smatch m;
    if (std::regex_search(said, m, std::regex(R"(port (\d+) )"))) base_ = "http://127.0.0.1:" + m[1].str();
    said_ = said;
  }
  ~StaticFileServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (wait_for_exit(pid_, 10s) < 0) ::waitpid(pid_, nullptr, WNOHANG);
    }
  }
  const std::string& base() const { return base_; }  // empty when it did not start
  const std::string& said() const { return said_; }

 private:
  pid_t pid_ = -1;
  std::string base_, said_;
};

std::string random_passphrase() {
  std::random_device rd;
  std::string p;
  for (int i = 0; i < 24; ++i) p += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
  return p;
}

class ReleaseToOrganizer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto u = desktop_user();
    ASSERT_TRUE(u.ok()) << u.error();
    user = *u;
    auto made = make_home_base(VARNOCK_BINARY_DIR, "varnock-release-e2e");
    ASSERT_TRUE(made.ok()) << made.error();
    base = *made;
    home = base / "home";
    runtime = base / "runtime";
    data = home / ".local" / "share";
    app = data / "Programs" / "Varnock";
    updater = data / "app.zabrio.varnock.engine" / "Updater";
    user.lay_out_home(home, runtime);
    // The maintainer's home: the key, the site folder and the command where the README puts them,
    // the test's own alone.
    maintainer = base / "maintainer";
    fs::create_directories(maintainer);
    ::chmod(maintainer.c_str(), 0700);
    site = maintainer / "varnock-site";
    key = maintainer / "varnock-release.key";
    // One build folder for both releases, kept beside the build tree (as deep, so the compiler cache
    // serves what it compiled): the second release recompiles only what the version changes, and a
    // later run only what the new key changes. It builds the tree's committed snapshot beside it
    // (a build folder is bound to its source folder, hence a name of its own).
    const fs::path tree = fs::path(VARNOCK_BINARY_DIR);
    build_dir = tree.parent_path() / (tree.filename().string() + "-e2e-release-build");
    checkout = tree.parent_path() / (tree.filename().string() + "-e2e-release-source");
    auto started = session_bus.start(user, runtime, session_env());
    ASSERT_TRUE(started) << started.error();
    bus = session_bus.address();
  }
  void TearDown() override {
    for (pid_t pid : processes_running(app / "varnock")) ::kill(pid, SIGKILL);
    std::error_code listed;
    for (fs::directory_iterator it(updater, listed), end; !listed && it != end; it.increment(listed))
      if (it->path().filename().string().rfind("helper-", 0) == 0)
        for (pid_t pid : processes_running(it->path())) ::kill(pid, SIGKILL);
    session_bus.stop();
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  std::vector<std::string> session_env() const {
    return {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(), "DISPLAY=" + x.display(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus, "PATH=/usr/bin:/bin"};
  }

  // The maintainer's command, with the passphrase on descriptor 3; its output in maintainer/<log>.
  pid_t start_maintaining(std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), VARNOCK_RELEASE);
    args.insert(args.end(), {"--passphrase-fd", "3"});
    return spawn_logged(args, maintainer / log, passphrase + "\n");
  }
  int maintain(std::vector<std::string> args, const std::string& log, std::chrono::milliseconds limit = 60s) {
    const pid_t pid = start_maintaining(std::move(args), log);
    return pid < 0 ? -1 : wait_for_exit(pid, limit);
  }
  std::vector<std::string> release_args(const std::string& version) const {
    return {"release", "--version", version, "--key", key.string(), "--public-key", public_key, "--functions-host",
            kFunctionsHost, "--downloads-host", kDownloadsHost, "--site", site.string(), "--source", checkout.string(),
            "--build-dir", build_dir.string()};
  }
  int release(const std::string& version, const std::string& log) { return maintain(release_args(version), log, 900s); }
  std::string said(const std::string& log) const { return read_file(maintainer / log); }

  // The README's refresh service command (the first ExecStart of its unit), with the test's host for
  // the example's and the maintainer's home for %h, run in a D-Bus session of its own whose keyring
  // holds the passphrase (stored through secret-tool's standard input, as a maintainer would).
  void refresh_as_the_readme_says(const std::string& log) {
    std::string command;
    std::istringstream readme(read_file(fs::path(VARNOCK_SOURCE_DIR) / "README.md"));
    for (std::string l; std::getline(readme, l);)
      if (l.rfind("    ExecStart=/bin/sh -c 'secret-tool lookup ", 0) == 0) command = l.substr(14);
    ASSERT_FALSE(command.empty()) << "the README has no refresh service";
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"%h", maintainer.string()}, {"functions.example.org", kFunctionsHost}})
      for (std::size_t at; (at = command.find(from)) != std::string::npos;) command.replace(at, from.size(), to);
    ASSERT_EQ(command.find_first_of("$%\\"), std::string::npos) << "systemd would change this command: " << command;
    const fs::path program = maintainer / "varnock" / "build" / "release" / "release" / "varnock-release";
    fs::create_directories(program.parent_path());
    fs::create_symlink(VARNOCK_RELEASE, program);
    const std::string session = R"sh(set -e
export HOME=$0 XDG_DATA_HOME=$0/.local/share XDG_RUNTIME_DIR=$0/run
mkdir -p -m 0700 "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
eval "$(printf 'keyring\n' | "$2")"
secret-tool store --label='Varnock release key passphrase' varnock-release passphrase <&3
exec 3<&-
exec /bin/sh -c "$1"
)sh";
    const std::vector<std::string> run = {"/usr/bin/dbus-run-session", "--", "/bin/bash", "-c", session, maintainer.string(), command,
                                          std::string(VARNOCK_SOURCE_DIR) + "/scripts/test-keyring"};
    ASSERT_EQ(run_logged(run, maintainer / log, 120s, passphrase), 0) << command << "\n" << said(log);
    EXPECT_NE(said(log).find(std::string("refreshed ") + kSecond + " (sequence "), std::string::npos) << said(log);
  }

  static std::string archive_name(const std::string& version) { return "Varnock-" + version + "-linux-x86_64.zip"; }
  // The folder "<sha256>" below the downloads host that holds the archive of `version`.
  fs::path archive_folder(const std::string& version) const {
    std::error_code ec;
    for (fs::directory_iterator it(site / kDownloadsHost, ec), end; !ec && it != end; it.increment(ec))
      if (fs::exists(it->path() / archive_name(version))) return it->path();
    return {};
  }
  // One root for the static server: the catalog and the current archive's folder linked in, as the
  // update transport setting reads them (/catalog.json, /<sha256>/<name>).
  void lay_out_served(const std::string& version) {
    const fs::path served = base / "served";
    std::error_code ec;
    fs::remove_all(served, ec);
    fs::create_directories(served);
    fs::create_symlink(site / kFunctionsHost / kCatalogPath, served / "catalog.json");
    const fs::path folder = archive_folder(version);
    ASSERT_FALSE(folder.empty()) << "no archive of " << version << " in the site folder";
    fs::create_directory_symlink(folder, served / folder.filename());
  }

  ShellOptions options(const std::string& transport, const std::string& answer) const {
    return installed_copy_options(user, app / "varnock", home, runtime, bus, transport, answer);
  }

  // A file of the archive, as unzip reads it.
  std::string archived(const fs::path& archive, const std::string& name) const {
    const fs::path out = base / "archived";
    run_logged({"/bin/sh", "-c", "exec /usr/bin/unzip -p \"$0\" \"$1\"", archive.string(), name}, out, 60s);
    return read_file(out);
  }

  DesktopUser user;
  fs::path base, home, runtime, data, app, updater, maintainer, site, key, build_dir, checkout;
  UserSessionBus session_bus;
  std::string bus, public_key, passphrase = random_passphrase();
  XServer x;
};

TEST_F(ReleaseToOrganizer, InstalledFromTheArchiveAloneItUpdatesFromAStaticServerOnceItsCatalogIsFresh) {
  ASSERT_TRUE(x.ok());
  const auto started = std::chrono::steady_clock::now();
  const auto seconds_since = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  };

  // The maintainer: a key pair, then release 0.1.70 built from this tree.
  const std::string commit = snapshot_checkout(VARNOCK_SOURCE_DIR, checkout, base / "snapshot.log");
  ASSERT_FALSE(commit.empty()) << read_file(base / "snapshot.log");
  ASSERT_EQ(maintain({"keygen", "--key", key.string()}, "keygen.log"), 0) << said("keygen.log");
  public_key = said("keygen.log");
  ASSERT_TRUE(std::regex_match(public_key, std::regex("[A-Za-z0-9+/]{43}=\n"))) << public_key;
  public_key.pop_back();
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(release(kFirst, "release-1.log"), 0) << said("release-1.log");
  EXPECT_NE(said("release-1.log").find("\n  commit: " + commit + "\n"), std::string::npos) << said("release-1.log");
  EXPECT_NE(read_file(site / "records" / (std::string(kFirst) + ".json")).find("\"commit\":\"" + commit + "\""), std::string::npos);
  RecordProperty("first_release_seconds", std::to_string(seconds_since()));
  std::cout << "release " << kFirst << ": " << seconds_since() << " s" << std::endl;
  const fs::path first = archive_folder(kFirst) / archive_name(kFirst);
  ASSERT_TRUE(fs::exists(first)) << said("release-1.log");
  for (const auto& e : fs::recursive_directory_iterator(site))
    EXPECT_EQ(read_file(e.path()).find(passphrase), std::string::npos) << "the passphrase in " << e.path();

  // The organizer downloads it and installs it as a new desktop user: a PATH with the shell's tools
  // and unzip only, the source and build trees out of reach.
  const fs::path downloads = home / "Downloads", tools = home / "tools";
  fs::create_directories(downloads);
  fs::create_directories(tools);
  // From the first-download address, which names the release it holds.
  const fs::path latest = site / kDownloadsHost / "latest";
  EXPECT_EQ(read_file(latest / "Varnock-linux-x86_64.txt").substr(0, 15), std::string("version ") + kFirst + "\n");
  EXPECT_EQ(read_file(latest / "Varnock-linux-x86_64.zip"), read_file(first));
  fs::copy_file(latest / "Varnock-linux-x86_64.zip", downloads / "Varnock-linux-x86_64.zip");
  for (const char* tool : kUserTools) {
    fs::path found;
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
      if (found.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) found = fs::path(dir) / tool;
    ASSERT_FALSE(found.empty()) << tool << " is not on this machine";
    fs::create_symlink(found, tools / tool);
  }
  user.hand_over(home);
  Confinement out_of_reach;
  if (::geteuid() == 0) {
    out_of_reach.hidden = {VARNOCK_SOURCE_DIR};
    const std::string binary_dir = fs::weakly_canonical(VARNOCK_BINARY_DIR).string();
    if (binary_dir.rfind(fs::weakly_canonical(VARNOCK_SOURCE_DIR).string() + "/", 0) != 0)
      out_of_reach.hidden.push_back(binary_dir);
  }
  std::vector<std::string> env = session_env();
  env.back() = "PATH=" + tools.string();
  const std::string install_script =
      "for c in cc c++ gcc g++ clang cmake ninja make strip ld; do\n"
      "  if command -v \"$c\" >/dev/null; then echo \"a compiler tool on the PATH: $c\"; exit 99; fi\n"
      "done\n"
      "cd ~/Downloads && unzip -q Varnock-linux-x86_64.zip && Varnock/install\n";
  const fs::path install_log = base / "install.log";
  {
    const int log = ::open(install_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = user.spawn({(tools / "bash").string(), "-c", install_script}, env, log, log, out_of_reach);
    ::close(log);
    ASSERT_EQ(wait_for_exit(pid, 120s), 0) << read_file(install_log);
  }
  const std::string install_said = read_file(install_log);
  EXPECT_EQ(install_said, "Varnock installed for " + user.name + " as " + (app / "varnock").string() + "\n");
  EXPECT_EQ(install_said.find(VARNOCK_SOURCE_DIR), std::string::npos);
  // Laid out as the archive: the program, the install step and the icons, the user's alone.
  const fs::path unpacked = downloads / "Varnock";
  for (const char* name : {"varnock", "install", "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"})
    EXPECT_EQ(read_file(app / name), read_file(unpacked / name)) << name;
  EXPECT_EQ(read_file(app / "install"), read_file(fs::path(VARNOCK_SOURCE_DIR) / "release" / "install"));
  for (const auto& e : fs::recursive_directory_iterator(app)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid) << e.path();
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
  }
  const std::string entry = read_file(data / "applications" / "varnock.desktop");
  EXPECT_NE(entry.find("\nExec=" + (app / "varnock").string() + " %u\n"), std::string::npos) << entry;
  EXPECT_EQ(read_file(data / "icons" / "hicolor" / "512x512" / "apps" / "varnock.png"), read_file(unpacked / "icons" / "icon.png"));
  EXPECT_NE(read_file(home / ".config" / "mimeapps.list").find("x-scheme-handler/varnock=varnock.desktop"), std::string::npos);

  // The next release into the same site folder, with the same build folder; while it builds, a
  // second release and a refresh of the same site are refused at once, naming it.
  const auto second_started = seconds_since();
  const pid_t second_run = start_maintaining(release_args(kSecond), "release-2.log");
  ASSERT_GT(second_run, 0);
  const std::string holder = "pid " + std::to_string(second_run) + " (varnock-release release " + kSecond + ") since ";
  ASSERT_TRUE(wait_for([&] { return read_file(site / ".varnock-release.lock").rfind(holder, 0) == 0; }, 120s))
      << said("release-2.log");
  const auto catalog_before = read_file(site / kFunctionsHost / kCatalogPath);
  EXPECT_EQ(release(kSecond, "release-2-again.log"), 1) << said("release-2-again.log");
  EXPECT_EQ(maintain({"refresh", "--key", key.string(), "--functions-host", kFunctionsHost, "--site", site.string()},
                     "refresh-meanwhile.log"),
            1);
  for (const char* log : {"release-2-again.log", "refresh-meanwhile.log"})
    EXPECT_NE(said(log).find("is being written by another run: " + holder), std::string::npos) << said(log);
  EXPECT_EQ(read_file(site / kFunctionsHost / kCatalogPath), catalog_before);
  ASSERT_EQ(wait_for_exit(second_run, 900s), 0) << said("release-2.log");
  EXPECT_NE(said("release-2.log").find("site ok: "), std::string::npos) << said("release-2.log");
  RecordProperty("second_release_seconds", std::to_string(seconds_since() - second_started));
  std::cout << "release " << kSecond << ": " << seconds_since() - second_started << " s" << std::endl;
  const fs::path second = archive_folder(kSecond) / archive_name(kSecond);
  ASSERT_TRUE(fs::exists(second)) << said("release-2.log");
  EXPECT_TRUE(fs::exists(first)) << "the earlier archive is gone from the site folder";
  ASSERT_NO_FATAL_FAILURE(lay_out_served(kSecond));
  StaticFileServer server(base / "served", base / "server.log");
  ASSERT_FALSE(server.base().empty()) << server.said() << read_file(base / "server.log");

  // A catalog issued eight days ago has expired (the command writes it all the same, with a note):
  // the copy says so and offers nothing.
  const auto eight_days_ago = static_cast<long long>(std::time(nullptr)) - 8 * 24 * 3600;
  ASSERT_EQ(maintain({"refresh", "--key", key.string(), "--functions-host", kFunctionsHost, "--site",
                      site.string(), "--issued-at", std::to_string(eight_days_ago)},
                     "refresh-expired.log"),
            0)
      << said("refresh-expired.log");
  EXPECT_NE(said("refresh-expired.log").find("varnock-release: note: this catalog expired at "), std::string::npos)
      << said("refresh-expired.log");
  const std::string installed = read_file(app / "varnock");
  {
    ShellProcess shell(x, options(server.base(), "install"));
    ASSERT_TRUE(wait_for([&] { return shell.stderr_text().find("updater: update check: ") != std::string::npos; }, 90s))
        << shell.state_text();
    const std::string err = shell.stderr_text();
    EXPECT_NE(err.find(kUpdateExpired), std::string::npos) << err;
    EXPECT_EQ(err.find(" verified\n"), std::string::npos) << err;
    EXPECT_TRUE(shell.running()) << shell.state_text();
    shell.stop();
  }
  EXPECT_EQ(read_file(app / "varnock"), installed);
  EXPECT_FALSE(fs::exists(updater / "previous"));

  // Refreshed by the README's unattended recipe (its service's command, run as systemd would run
  // it, with the passphrase in a keyring of a D-Bus session of its own), the same release is
  // offered, installed, and the copy restarts into it.
  ASSERT_NO_FATAL_FAILURE(refresh_as_the_readme_says("refresh.log"));
  {
    ShellProcess shell(x, options(server.base(), "install"));
    const auto status = shell.wait(180s);
    const std::string err = shell.stderr_text();
    ASSERT_TRUE(status.has_value()) << "the copy did not exit for the update\n" << err;
    EXPECT_EQ(*status, 0) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("\nupdater: 0\\.1\\.71 \\(sequence \\d+\\) verified\n"))) << err;
    EXPECT_NE(err.find("updater: installing 0.1.71 and relaunching\n"), std::string::npos) << err;
  }
  ASSERT_TRUE(wait_for([&] { return !processes_running(app / "varnock").empty(); }, 60s))
      << "the new version was not started\n" << read_file(updater / "helper.log");
  ASSERT_TRUE(wait_for([&] { return read_file(updater / "helper.log").find(" result=Ok(())\n") != std::string::npos; }, 30s))
      << read_file(updater / "helper.log");
  EXPECT_EQ(read_file(app / "varnock"), archived(second, "Varnock/varnock"));
  EXPECT_EQ(read_file(app / "install"), archived(second, "Varnock/install"));
  EXPECT_EQ(fs::status(app / "install").permissions() & fs::perms::all, fs::perms::owner_all) << "the install step cannot run";
  EXPECT_EQ(read_file(updater / "previous" / "Varnock" / "varnock"), installed);
  for (pid_t pid : processes_running(app / "varnock")) ::kill(pid, SIGTERM);
  ASSERT_TRUE(wait_for([&] { return processes_running(app / "varnock").empty(); }, 30s));

  // Started again, the copy is the release the catalog offers. (Its standard error follows the
  // earlier starts' on the same home.)
  {
    const auto checks_so_far = [&] {
      std::istringstream lines(read_file(home / "stderr.txt"));
      std::size_t n = 0;
      for (std::string l; std::getline(lines, l);) n += l.rfind("updater: update check: ", 0) == 0;
      return n;
    };
    const std::size_t before = checks_so_far();
    ShellProcess shell(x, options(server.base(), "later"));
    ASSERT_TRUE(wait_for([&] { return shell.count_lines("updater: update check: ") > before; }, 90s))
        << shell.state_text();
    EXPECT_EQ(shell.count_lines(kUpToDate), 1u) << shell.stderr_text();
    EXPECT_EQ(shell.count_lines(" verified"), 1u) << "offered again\n" << shell.stderr_text();
    shell.stop();
  }
  EXPECT_NE(read_file(base / "server.log").find("GET /catalog.json HTTP/1.1\" 200"), std::string::npos)
      << read_file(base / "server.log");

  // The install step the update brought removes it, as the README says to run it.
  ASSERT_EQ(user.run({(tools / "bash").string(), (app / "install").string(), "--uninstall"}, env, install_log), 0)
      << read_file(install_log);
  EXPECT_EQ(read_file(install_log), "Varnock removed for " + user.name + " from " + app.string() + "\n");
  EXPECT_FALSE(fs::exists(app));
  EXPECT_FALSE(fs::exists(data / "applications" / "varnock.desktop"));
  RecordProperty("total_seconds", std::to_string(seconds_since()));
  std::cout << "in all: " << seconds_since() << " s" << std::endl;
}

// The README's apt line for an organizer on Debian 12, this machine's system (its first), names the
// package of every library the program loads (the C library aside, which every Debian system has).
TEST(OrganizerPackages, TheReadmesLineNamesThePackageOfEveryLibraryTheProgramNeeds) {
  std::string line;
  {
    std::istringstream readme(read_file(fs::path(VARNOCK_SOURCE_DIR) / "README.md"));
    for (std::string l; line.empty() && std::getline(readme, l);)
      if (l.rfind("    sudo apt install ", 0) == 0) line = l + " ";
  }
  ASSERT_FALSE(line.empty()) << "the README has no apt line";
  const fs::path out = fs::temp_directory_path() / ("varnock-packages-" + std::to_string(::getpid()));
  const std::string script =
      "loaded=$(ldd \"$0\")\n"
      "for lib in $(objdump -p \"$0\" | awk '/NEEDED/ {print $2}'); do\n"
      "  path=$(printf '%s\\n' \"$loaded\" | awk -v l=\"$lib\" '$1 == l {print $3}')\n"
      "  pkg=$(dpkg -S \"$(readlink -f \"$path\")\" 2>/dev/null || dpkg -S \"$path\") || { echo \"$lib: no package\"; continue; }\n"
      "  echo \"${pkg%%:*}\"\n"
      "done\n";
  ASSERT_EQ(run_logged({"/bin/sh", "-c", script, VARNOCK_BINARY}, out, 60s), 0) << read_file(out);
  std::istringstream packages(read_file(out));
  std::size_t seen = 0;
  for (std::string p; std::getline(packages, p); ++seen) {
    if (p == "libc6") continue;
    EXPECT_NE(line.find(" " + p + " "), std::string::npos) << p << " is missing from\n" << line;
  }
  EXPECT_GT(seen, 5u) << read_file(out);
  fs::remove(out);
}

}  // namespace
}  // namespace varnock::testing
