// The windows with the real shell under Xvfb: the page's menu as a menu bar whose accelerator
// reaches the page, window.open of an application address becoming a display window with the shell
// description, update answers taken from cancelled navigations, and a second start handing over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/report_listener.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

pid_t spawn(const std::vector<std::string>& argv, const Env& env, int out_fd = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  if (out_fd >= 0) ::dup2(out_fd, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Exit status of `pid`, or none when it is still running after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, 1000ms)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

std::string run_output(const std::vector<std::string>& argv, const Env& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = spawn(argv, env, out[1]);
  ::close(out[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return output;
}

// Lines of a child's output, as they come.
class OutputLines {
 public:
  ~OutputLines() {
    if (thread_.joinable()) thread_.join();
  }
  void read(int fd) {
    thread_ = std::thread([this, fd] {
      std::string pending;
      char buf[1024];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          std::lock_guard l(mu_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      ::close(fd);
    });
  }
  std::vector<std::string> wait(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class WindowsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0)
      GTEST_SKIP() << "needs Xvfb and xdotool";
    home = fs::temp_directory_path() / ("varnock-e2e-windows-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "runtime");
    fs::permissions(home, fs::perms::owner_all);
    fs::permissions(home / "runtime", fs::perms::owner_all);
    ASSERT_TRUE(reports.listen(VARNOCK_REPORT_PORT));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"}, {});
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display = ":" + number;
    env = {{"DISPLAY", display},
           {"HOME", home.string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_DATA_HOME", (home / "data").string()},
           {"XDG_CACHE_HOME", (home / "cache").string()},
           {"XDG_RUNTIME_DIR", (home / "runtime").string()},
           {"NO_AT_BRIDGE", "1"},
           {"GTK_USE_PORTAL", "0"},
           {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
           {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    shell = spawn({VARNOCK_WINDOWS_SHELL}, env, out[1]);
    ::close(out[1]);
    output.read(out[0]);
  }
  void TearDown() override {
    stop(shell);
    stop(xvfb);
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }
  std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_output(argv, {{"DISPLAY", display}});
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

  varnock::testing::PageReports reports;
  OutputLines output;
  fs::path home;
  std::string display;
  Env env;
  pid_t xvfb = -1, shell = -1;
};

TEST_F(WindowsE2e, MenuAcceleratorDisplayWindowAndUpdateAnswers) {
  auto loaded = reports.wait({"main:loaded"}, 60s);
  ASSERT_TRUE(loaded) << "the page never reported";
  EXPECT_EQ((*loaded)["answers"]["shell"]["frozen"], true);

  const std::string main_id = focus_main();
  ASSERT_TRUE(reports.wait({"main:menu-installed"}, 30s)) << "the focused page's menu was never installed";
  EXPECT_FALSE(reports.wait({"main:menu-failed"}, 0s));

  // The accelerator of the page's own item reaches the page as "varnock-shell-menu".
  std::optional<varnock::Json> chosen;
  for (int i = 0; i < 5 && !chosen; ++i) {
    xdotool({"key", "--clearmodifiers", "ctrl+shift+k"});
    chosen = reports.wait({"main:menu", "display:menu"}, 5s);
  }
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
  auto lines = output.wait(2, 5s);
  EXPECT_EQ(lines, (std::vector<std::string>{"answer ready -", "answer gate A clock runs"}));

  // The display window shows the installed menu too, and its choice goes to the focused display page.
  std::string display_id;
  for (int i = 0; i < 50 && display_id.empty(); ++i) {
    for (const auto& id : shell_windows())
      if (id != main_id) display_id = id;
    if (display_id.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(display_id.empty()) << "the display window is not on screen";
  xdotool({"windowfocus", "--sync", display_id});
  std::optional<varnock::Json> display_choice;
  for (int i = 0; i < 5 && !display_choice; ++i) {
    xdotool({"key", "--clearmodifiers", "ctrl+shift+k"});
    display_choice = reports.wait({"display:menu"}, 5s);
  }
  ASSERT_TRUE(display_choice) << "the display window's menu did not reach its page";
  EXPECT_EQ((*display_choice)["answers"]["id"], "test.ping");
}

TEST_F(WindowsE2e, SecondStartHandsOverAndExitsZero) {
  ASSERT_TRUE(reports.wait({"main:loaded"}, 60s)) << "the page never reported";
  // Registered for this user at start: a desktop entry for the scheme and its default handler.
  const fs::path entry = home / "data" / "applications" / "varnock-scheme-handler.desktop";
  for (int i = 0; i < 100 && !fs::exists(home / "config" / "mimeapps.list"); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(home / "config" / "mimeapps.list");
  std::string mimeapps((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(mimeapps.find("x-scheme-handler/varnock=varnock-scheme-handler.desktop;"), std::string::npos);
  EXPECT_TRUE(fs::exists(entry));

  pid_t second = spawn({VARNOCK_WINDOWS_SHELL, "varnock://return/#/x"}, env);
  auto status = wait_exit(second, 15s);
  if (!status) stop(second);
  ASSERT_TRUE(status) << "the second start kept running";
  EXPECT_EQ(*status, 0);
  auto returned = reports.wait({"main:return"}, 10s);
  ASSERT_TRUE(returned) << "the running page got no varnock-shell-return";

  // A plain second start raises nothing in the page; neither start opened a page of its own.
  pid_t plain = spawn({VARNOCK_WINDOWS_SHELL}, env);
  EXPECT_EQ(wait_exit(plain, 15s), std::optional<int>(0));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(reports.count("main:return"), 1u);
  EXPECT_EQ(reports.count("main:loaded"), 1u);
}

}  // namespace
