// The real shell as a second start sees it: where the single-instance guard lives when the usual
// folders are not private, what the user is told when it cannot live anywhere, and the activation
// token a second start passes to the window it brings forward. Also the prototype freeze in frames.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/shell_harness.h"

namespace varnock::testing {
namespace {

namespace fs = std::filesystem;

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

// Without a runtime folder, and with the temporary folder's fallback taken by someone else, the
// guard lives in the user's cache folder and a second start still hands over.
TEST_F(InstanceE2E, APlantedFallbackFolderMovesTheGuardIntoTheCacheFolder) {
  char pattern[] = "/tmp/varnock-e2e-tmp-XXXXXX";
  const fs::path tmp = ::mkdtemp(pattern);
  const fs::path planted = tmp / ("varnock-" + std::to_string(::geteuid()));
  fs::create_directory(planted);
  ::chmod(planted.c_str(), 0777);  // as another user's folder would be to us: not private
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  }
  const std::vector<std::pair<std::string, std::string>> env = {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp.string()}};

  ShellProcess shell(x, {.binary = test_shell_binary(), .env = env});
  ASSERT_TRUE(shell.loaded().ok()) << shell.stderr_text();
  EXPECT_TRUE(fs::exists(shell.home() / "cache" / "varnock-instance")) << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("single-instance"), std::string::npos) << shell.stderr_text();

  EXPECT_EQ(second_start(shell.home(), env, {"varnock://return/"}), std::optional<int>(0));
  auto windows = shell.windows();
  ASSERT_TRUE(windows.ok());
  EXPECT_EQ(windows->size(), 1u);
  EXPECT_EQ(shell.stop(), 0);
  fs::remove_all(tmp);
}

// With no private folder anywhere the shell runs, and says that it runs unguarded.
TEST_F(InstanceE2E, RunningUnguardedIsSaidOnStandardError) {
  char pattern[] = "/tmp/varnock-e2e-tmp-XXXXXX";
  const fs::path tmp = ::mkdtemp(pattern);
  { std::ofstream(tmp / ("varnock-" + std::to_string(::geteuid()))); }  // a file where the folder would be
  { std::ofstream(tmp / "cache"); }
  ShellProcess shell(x, {.binary = test_shell_binary(),
                         .env = {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp.string()},
                                 {"XDG_CACHE_HOME", (tmp / "cache").string()}}});
  ASSERT_TRUE(shell.loaded().ok()) << shell.stderr_text();
  EXPECT_NE(shell.stderr_text().find("Varnock runs without its single-instance guard: "), std::string::npos)
      << shell.stderr_text();
  EXPECT_EQ(shell.stop(), 0);
  fs::remove_all(tmp);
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

}  // namespace
}  // namespace varnock::testing
