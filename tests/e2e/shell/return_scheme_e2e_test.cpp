// The "varnock:" handler as a desktop user meets it, with the real program run as that user (umask
// 002, a private group): a copy run from a folder in /tmp registers nothing, since once that folder
// is gone anyone may make it again with a program of their own; a copy in the user's home is
// registered; and a registration left naming a gone or unsafe program is rewritten by a start from
// a safe place. Another account's way in counts whether it comes by the mode bits or by an access
// list, and a start that refuses takes back what an earlier start registered for that same program.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/xdg_scheme_registrar.h"
#include "support/desktop_user.h"
#include "support/shell_harness.h"
#include "support/unprivileged.h"

namespace varnock::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A copy of the program as a user makes one (umask 002): the user's, 0775, in a folder of 0775.
void copy_program(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(VARNOCK_BINARY, to, fs::copy_options::overwrite_existing);
  ::chmod(to.parent_path().c_str(), 0775);
  ::chmod(to.c_str(), 0775);
}

class ReturnSchemeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    auto u = desktop_user();
    ASSERT_TRUE(u.ok()) << u.error();
    user = *u;
    auto made = make_home_base(VARNOCK_BINARY_DIR, "varnock-return-scheme-e2e");
    ASSERT_TRUE(made.ok()) << made.error();
    base = *made;
    home = base / "home";
    runtime = base / "runtime";
    safe = home / "Programs" / "varnock";
    copy_program(safe);
    user.lay_out_home(home, runtime);
    // The copy the user ran from a folder of its own in /tmp: in the run's temporary folder when
    // that lies there (removed with it should this test be killed), else in /tmp itself.
    const fs::path run_tmp = fs::temp_directory_path();
    std::string pattern =
        ((run_tmp.string().rfind("/tmp/", 0) == 0 ? run_tmp : fs::path("/tmp")) / "varnock-e2e-vx-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    temp = pattern;
    unsafe = temp / "vx" / "varnock";
    copy_program(unsafe);
    ::chmod(temp.c_str(), 0775);
    user.hand_over(temp);
    auto started = session_bus.start(user, runtime, {"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(started) << started.error();
    bus = session_bus.address();
  }
  void TearDown() override {
    session_bus.stop();
    std::error_code ec;
    fs::remove_all(base, ec);
    fs::remove_all(temp, ec);
  }

  // What a desktop session gives the program: the XDG folders are the defaults below HOME.
  ShellOptions options(const fs::path& program) const {
    return {.binary = program.string(), .env = {{"XDG_RUNTIME_DIR", runtime.string()},
                                                {"DBUS_SESSION_BUS_ADDRESS", bus},
                                                {"PATH", "/usr/bin:/bin"}},
            .home = home, .control = false, .clean_env = true, .user = &user};
  }
  fs::path entry() const { return home / ".local" / "share" / "applications" / "varnock-scheme-handler.desktop"; }
  fs::path mimeapps() const { return home / ".config" / "mimeapps.list"; }
  bool registered(const fs::path& program) const {
    return read_text(entry()).find("\nExec=" + program.string() + " %u\n") != std::string::npos &&
           XdgSchemeRegistrar::is_default_handler(read_text(mimeapps()), "x-scheme-handler/varnock",
                                                  "varnock-scheme-handler.desktop");
  }
  // The "return scheme:" lines from line `from` on (the starts of a test share one standard error file).
  std::vector<std::string> scheme_lines(const ShellProcess& shell, std::size_t from) const {
    std::vector<std::string> found;
    const auto lines = shell.stderr_lines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].rfind("return scheme:", 0) == 0) found.push_back(lines[i]);
    return found;
  }
  // Runs `program` until its registration thread has done what it does: a "return scheme:" line, or
  // `program` registered (unless it was before, and only the line tells this start's end). What the
  // start wrote on its standard error stream comes back.
  std::vector<std::string> start(const fs::path& program) {
    const bool already = registered(program);
    const std::size_t from = seen;
    ShellProcess shell(x, options(program));
    wait_while_running(shell, kStartLimit, [&](std::chrono::milliseconds slice) {
      const auto end = std::chrono::steady_clock::now() + slice;
      do {
        if (!scheme_lines(shell, from).empty() || (!already && registered(program))) return true;
        std::this_thread::sleep_for(20ms);
      } while (std::chrono::steady_clock::now() < end);
      return false;
    });
    EXPECT_TRUE(shell.running()) << shell.state_text();
    shell.stop();
    seen = shell.stderr_lines().size();
    return scheme_lines(shell, from);
  }

  using XdgSchemeRegistrar = platform::linux_impl::XdgSchemeRegistrar;
  XServer x;
  DesktopUser user;
  fs::path base, home, runtime, temp, safe, unsafe;
  varnock::testing::UserSessionBus session_bus;
  std::string bus;
  std::size_t seen = 0;  // lines of standard error the earlier starts wrote
};

TEST_F(ReturnSchemeE2E, OnlyACopyNoOtherAccountCanReplaceIsRegistered) {
  // From /tmp: nothing written, one line naming the folder others may write into, and why.
  auto lines = start(unsafe);
  ASSERT_EQ(lines.size(), 1u) << read_text(entry());
  EXPECT_EQ(lines[0], "return scheme: " + unsafe.string() +
                          " is not registered: /tmp is writable by every user, who may make what is gone from it again");
  EXPECT_FALSE(fs::exists(entry())) << read_text(entry());
  EXPECT_EQ(read_text(mimeapps()).find("varnock"), std::string::npos) << read_text(mimeapps());

  // From the user's home: registered, silently.
  lines = start(safe);
  EXPECT_TRUE(lines.empty()) << lines[0];
  EXPECT_TRUE(registered(safe)) << read_text(entry()) << read_text(mimeapps());

  // The copy in /tmp again: the home's copy stays registered.
  const std::string kept_entry = read_text(entry()), kept_mimeapps = read_text(mimeapps());
  lines = start(unsafe);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(read_text(entry()), kept_entry);
  EXPECT_EQ(read_text(mimeapps()), kept_mimeapps);
}

// A registration an earlier version left naming a program in /tmp (gone, or still there) is
// rewritten by the next start from a safe place.
TEST_F(ReturnSchemeE2E, ARegistrationOfAGoneOrUnsafeProgramIsRewrittenFromASafePlace) {
  const fs::path gone = temp / "gone" / "varnock";
  for (const fs::path& stale : {gone, unsafe}) {
    auto left = XdgSchemeRegistrar(home / ".local" / "share", home / ".config")
                    .register_scheme("varnock", "Varnock", stale.string());
    ASSERT_TRUE(left.ok()) << left.error();
    user.hand_over(home);
    ASSERT_TRUE(registered(stale)) << read_text(entry());
    const auto lines = start(safe);
    EXPECT_TRUE(lines.empty()) << stale << ": " << lines[0];
    EXPECT_TRUE(registered(safe)) << stale << ": " << read_text(entry()) << read_text(mimeapps());
  }
}

// ~/bin as an administrator may lay it out: the user's private group, and an access list entry
// that lets one other account write it. That account could replace the program at any time.
TEST_F(ReturnSchemeE2E, AFolderAnotherAccountMayWriteThroughItsAccessListIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account's access is granted only as root (as CI runs)";
  const std::string other = ::getpwuid(kNobody)->pw_name;
  const fs::path bin = home / "bin", program = bin / "varnock";
  copy_program(program);
  user.hand_over(bin);
  ASSERT_EQ(::chmod(bin.c_str(), 0770), 0);
  const std::string grant = "setfacl -m u:" + std::to_string(kNobody) + ":--x '" + home.string() +
                            "' && setfacl -m u:" + std::to_string(kNobody) + ":rwx '" + bin.string() + "'";
  ASSERT_EQ(std::system(grant.c_str()), 0) << grant;
  // The grant is real: the other account may make names in ~/bin.
  EXPECT_EQ(run_as(kNobody, kNobody, {}, 002, [&]() -> std::string {
              const fs::path probe = bin / "evil";
              const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
              if (fd < 0) return "the other account could not write in " + bin.string();
              ::close(fd);
              ::unlink(probe.c_str());
              return "";
            }),
            "");

  const auto lines = start(program);
  ASSERT_EQ(lines.size(), 1u) << read_text(entry());
  EXPECT_EQ(lines[0], "return scheme: " + program.string() + " is not registered: " + bin.string() +
                          " is writable through its access list by the user " + other);
  EXPECT_FALSE(fs::exists(entry())) << read_text(entry());
  EXPECT_EQ(read_text(mimeapps()).find("varnock"), std::string::npos) << read_text(mimeapps());
}

// Registered from a private folder; the folder then becomes writable by a group another account is
// in. The next start refuses and takes back the entry and the default that name that program, and
// only those: the user's other defaults, and a registration naming another program, stay.
TEST_F(ReturnSchemeE2E, ARefusalWithdrawsTheRegistrationOfThatSameProgramOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder is given to another account's group only as root (as CI runs)";
  const std::string others_defaults = "[Default Applications]\nx-scheme-handler/mailto=mail.desktop;\n";
  std::ofstream(mimeapps()) << others_defaults;
  user.hand_over(home);
  auto lines = start(safe);
  EXPECT_TRUE(lines.empty()) << lines[0];
  ASSERT_TRUE(registered(safe)) << read_text(entry()) << read_text(mimeapps());

  const fs::path folder = safe.parent_path();
  const auto open_to_another_group = [&] {
    ASSERT_EQ(::chown(folder.c_str(), user.uid, kNobody), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  };
  open_to_another_group();
  lines = start(safe);
  ASSERT_EQ(lines.size(), 1u) << read_text(entry());
  EXPECT_EQ(lines[0], "return scheme: " + safe.string() + " is not registered: " + folder.string() +
                          " is writable by the group " + ::getgrgid(kNobody)->gr_name +
                          ", which is not the user's own private group; its earlier registration was withdrawn");
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry()))) << read_text(entry());
  EXPECT_EQ(read_text(mimeapps()), others_defaults);

  // An installed copy's registration is not this program's to take back.
  const fs::path installed = "/opt/varnock/varnock";
  auto left = XdgSchemeRegistrar(home / ".local" / "share", home / ".config")
                  .register_scheme("varnock", "Varnock", installed.string());
  ASSERT_TRUE(left.ok()) << left.error();
  user.hand_over(home);
  open_to_another_group();
  ASSERT_TRUE(registered(installed));
  const std::string kept_entry = read_text(entry()), kept_mimeapps = read_text(mimeapps());
  lines = start(safe);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("withdrawn"), std::string::npos) << lines[0];
  EXPECT_EQ(read_text(entry()), kept_entry);
  EXPECT_EQ(read_text(mimeapps()), kept_mimeapps);
}

}  // namespace
}  // namespace varnock::testing
