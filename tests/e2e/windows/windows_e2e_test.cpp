// The windows with the real shell under Xvfb: the page's menu as a menu bar whose accelerator
// reaches the page, window.open of an application address becoming a display window with the shell
// description, update answers taken from cancelled navigations, and a second start handing over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/desktop_user.h"
#include "support/report_listener.h"
#include "support/shell_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnock::testing::ShellOptions;
using varnock::testing::ShellProcess;
using varnock::testing::XServer;

class WindowsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0)
      GTEST_SKIP() << "needs Xvfb and xdotool";
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    ASSERT_TRUE(reports.listen(VARNOCK_REPORT_PORT));
    // Run from a copy no other account can change, as an installed copy is: the program names
    // itself the "varnock:" handler only then, and the build tree may lie anywhere (below /tmp, or a
    // user's tree run by root).
    auto made = varnock::testing::make_home_base(VARNOCK_BINARY_DIR, "varnock-windows-e2e");
    ASSERT_TRUE(made.ok()) << made.error();
    programs = *made;
    program = programs / "varnock";
    fs::copy_file(VARNOCK_WINDOWS_SHELL, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    shell = std::make_unique<ShellProcess>(x, options());
    home = shell->home();
  }
  void TearDown() override {
    shell.reset();
    std::error_code ec;
    if (!programs.empty()) fs::remove_all(programs, ec);
  }
  // The windows shell is the product's start-up with a stand-in updater: no control socket.
  ShellOptions options(std::vector<std::string> args = {}) {
    ShellOptions o{.binary = program.string(), .args = std::move(args),
                   .env = varnock::testing::quiet_desktop_env(), .control = false};
    if (shell) o.home = shell->home();
    return o;
  }
  std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return x.run(argv).first;
  }
  // The page's first report, awaited as long as the shell runs.
  std::optional<varnock::Json> wait_loaded() {
    return varnock::testing::wait_while_running(*shell, varnock::testing::kStartLimit, [&](std::chrono::milliseconds slice) {
      return reports.wait({"main:loaded"}, slice);
    });
  }
  std::vector<std::string> shell_windows() {
    std::vector<std::string> ids;
    std::string out = xdotool({"search", "--onlyvisible", "--name", "^Varnock$"});
    for (auto nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n')) {
      ids.push_back(out.substr(0, nl));
      out.erase(0, nl + 1);
    }
    return ids;
  }
  // Gives the first window titled "Varnock" the keyboard focus (Xvfb has no window manager).
  std::string focus_main() {
    for (int i = 0; i < 100; ++i) {
      auto ids = shell_windows();
      if (!ids.empty()) {
        xdotool({"windowfocus", "--sync", ids[0]});
        return ids[0];
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  XServer x;
  varnock::testing::PageReports reports;
  fs::path programs, program;
  std::unique_ptr<ShellProcess> shell;
  fs::path home;
};

TEST_F(WindowsE2e, MenuAcceleratorDisplayWindowAndUpdateAnswers) {
  auto loaded = wait_loaded();
  ASSERT_TRUE(loaded) << "the page never reported: " << shell->state_text();
  EXPECT_EQ((*loaded)["answers"]["shell"]["frozen"], true);

  const std::string main_id = focus_main();
  ASSERT_TRUE(reports.wait({"main:menu-installed"}, 30s)) << "the focused page's menu was never installed";
  EXPECT_FALSE(reports.wait({"main:menu-failed"}, 0s));

  // The accelerator of the page's own item reaches the page as "varnock-shell-menu". Pressed once:
  // each choice opens a window and starts the page's navigations below.
  xdotool({"key", "--clearmodifiers", "ctrl+shift+k"});
  auto chosen = reports.wait({"main:menu", "display:menu"}, 30s);
  ASSERT_TRUE(chosen) << "the accelerator never reached the page";
  EXPECT_EQ((*chosen)["answers"]["id"], "test.ping");

  // window.open of an application address: denied to the webview, built as a display window.
  auto opened = reports.wait({"main:opened"}, 10s);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["answers"]["returned"], true);
  auto display_loaded = reports.wait({"display:loaded"}, 30s);
  ASSERT_TRUE(display_loaded) << "no display window";
  EXPECT_EQ((*display_loaded)["answers"]["shell"]["frozen"], true);
  EXPECT_EQ((*display_loaded)["answers"]["shell"]["returnScheme"], (*loaded)["answers"]["shell"]["returnScheme"]);

  // Navigations to the update host are cancelled; the open round's answers reach the receiver, an
  // older round's do not.
  auto after = reports.wait({"main:after-update"}, 30s);
  ASSERT_TRUE(after) << "the page was navigated away";
  EXPECT_EQ((*after)["answers"]["href"].get<std::string>().rfind("varnock-app://localhost/", 0), 0u);
  // The receiver prints on a thread of its own, after the navigation that carried the answer.
  ASSERT_TRUE(shell->wait_for_line("^answer gate", 30s, 0, ShellProcess::Stream::Out))
      << "the open round's answer never reached the receiver";
  EXPECT_EQ(shell->lines(ShellProcess::Stream::Out),
            (std::vector<std::string>{"answer ready -", "answer gate A clock runs"}));

  // The display window shows the installed menu too, and its choice goes to the focused display page.
  std::string display_id;
  for (int i = 0; i < 50 && display_id.empty(); ++i) {
    for (const auto& id : shell_windows())
      if (id != main_id) display_id = id;
    if (display_id.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(display_id.empty()) << "the display window is not on screen";
  xdotool({"windowfocus", "--sync", display_id});
  xdotool({"key", "--clearmodifiers", "ctrl+shift+k"});
  auto display_choice = reports.wait({"display:menu"}, 30s);
  ASSERT_TRUE(display_choice) << "the display window's menu did not reach its page";
  EXPECT_EQ((*display_choice)["answers"]["id"], "test.ping");
}

TEST_F(WindowsE2e, SecondStartHandsOverAndExitsZero) {
  ASSERT_TRUE(wait_loaded()) << "the page never reported: " << shell->state_text();
  // Registered for this user at start: a desktop entry for the scheme and its default handler.
  const fs::path entry = home / "data" / "applications" / "varnock-scheme-handler.desktop";
  // Written by a thread of its own at start (the entry first), whenever that thread gets to run.
  for (int i = 0; i < 600 && !fs::exists(home / "config" / "mimeapps.list"); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(home / "config" / "mimeapps.list");
  std::string mimeapps((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(mimeapps.find("x-scheme-handler/varnock=varnock-scheme-handler.desktop;"), std::string::npos);
  EXPECT_TRUE(fs::exists(entry));

  ShellProcess second(x, options({"varnock://return/#/x"}));
  auto status = second.wait(15s);
  ASSERT_TRUE(status) << "the second start kept running";
  EXPECT_EQ(*status, 0);
  auto returned = reports.wait({"main:return"}, 10s);
  ASSERT_TRUE(returned) << "the running page got no varnock-shell-return";

  EXPECT_EQ((*returned)["answers"]["seen"], 1);

  // A plain second start raises nothing in the page; no start opened a page of its own. Hand-overs
  // reach the page in the order of the starts: a later start's return comes after anything the plain
  // start raised or made.
  const auto before = shell_windows();
  ShellProcess plain(x, options());
  EXPECT_EQ(plain.wait(15s), std::optional<int>(0));
  ShellProcess later(x, options({"varnock://return/#/y"}));
  ASSERT_EQ(later.wait(15s), std::optional<int>(0));
  auto second_return = reports.wait_nth("main:return", 2, 30s);
  ASSERT_TRUE(second_return) << "the running page got no second varnock-shell-return";
  EXPECT_EQ((*second_return)["answers"]["seen"], 2);
  EXPECT_EQ(shell_windows(), before) << "a second start opened a window";
  // A return the plain start raised would be the page's second and the later one's its third, whose
  // report may still be on its way: it is given a while to come.
  EXPECT_FALSE(reports.wait_nth("main:return", 3, 2s)) << "the plain start raised a return";
  EXPECT_EQ(reports.count("main:return"), 2u);
  EXPECT_EQ(reports.count("main:loaded"), 1u);
}

}  // namespace
