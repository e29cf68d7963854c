// The "varnock:" handler as a desktop user meets it, with the real program run as that user (umask
// 002, a private group): a copy run from a folder in /tmp registers nothing, since once that folder
// is gone anyone may make it again with a program of their own; a copy in the user's home is
// registered; and a registration left naming a gone or unsafe program is rewritten by a start from
// a safe place.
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
  // `program` registered. What the start wrote on its standard error stream comes back.
  std::vector<std::string> start(const fs::path& program) {
    const std::size_t from = seen;
    ShellProcess shell(x, options(program));
    wait_while_running(shell, kStartLimit, [&](std::chrono::milliseconds slice) {
      const auto end = std::chrono::steady_clock::now() + slice;
      do {
        if (!scheme_lines(shell, from).empty() || registered(program)) return true;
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

}  // namespace
}  // namespace varnock::testing
