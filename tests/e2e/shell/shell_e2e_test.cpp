// The real shell on a private Xvfb display: the main window, the page it serves, the page's view of
// the shell, the command bridge and the private scheme, storage across restarts, exit statuses.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>

#include "support/shell_harness.h"
#include "support/temp_dir.h"

namespace varnock::testing {
namespace {

const Json kShellInfo = Json::parse(R"({"capabilities":["local_network.advertise","local_network.judges",
  "window.services"],"hourCycle":null,"localOrigin":"ravaradidira://localhost","nativeMenu":true,
  "platform":"windows","product":"Varnock","returnScheme":"varnock","saveCsv":true,"secureStorage":true,
  "sfSymbols":false,"titlebarInset":false,"vibrancy":false,"window":"main"})");

class ShellE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x.ok()) << "Xvfb did not start"; }
  XServer x;
};

TEST_F(ShellE2E, MainWindowShowsTheEmbeddedPageWithTheFrozenShellDescription) {
  ShellProcess shell(x, {.binary = VARNOCK_BINARY, .control = false});
  auto loaded = shell.loaded();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const Json& page = (*loaded)["page"];
  ASSERT_TRUE(page.is_object()) << loaded->dump();
  EXPECT_EQ(page["href"], "varnock-app://localhost/index.html");
  EXPECT_EQ(page["title"], "Varnock");
  EXPECT_EQ(page["innerWidth"], 1280);
  EXPECT_EQ(page["innerHeight"], 820);
  EXPECT_EQ(page["shell"], kShellInfo);
  EXPECT_EQ(page["shellFrozen"], true);
  EXPECT_EQ(page["shellWritable"], false);
  EXPECT_EQ(page["shellEnumerable"], false);
  EXPECT_EQ(page["shellConfigurable"], false);
  EXPECT_EQ(page["prototypeFrozen"], true);
  EXPECT_EQ(page["evalRefused"], true);
  EXPECT_EQ(page["bridge"], "function");

  auto [ids, status] = x.run({"xdotool", "search", "--onlyvisible", "--name", "^Varnock$"});
  ASSERT_EQ(status, 0);
  std::string id = ids.substr(0, ids.find('\n'));
  auto [geometry, s2] = x.run({"xdotool", "getwindowgeometry", id});
  EXPECT_NE(geometry.find("Geometry: 1280x820"), std::string::npos) << geometry;

  EXPECT_EQ(shell.stop(), 0);
}

TEST_F(ShellE2E, SecureStorageOffReachesThePage) {
  ShellProcess shell(x, {.binary = VARNOCK_BINARY, .env = {{"VARNOCK_ENGINE_UI_SECURE_STORAGE", "off"}}, .control = false});
  auto loaded = shell.loaded();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  Json expected = kShellInfo;
  expected["secureStorage"] = false;
  EXPECT_EQ((*loaded)["page"]["shell"], expected);
}

TEST_F(ShellE2E, UpdateHelperModeExitsZeroWithoutAWindow) {
  for (const char* flag : {"--varnock-update-helper", "--varnock-update-recover"}) {
    ShellProcess shell(x, {.binary = VARNOCK_BINARY, .args = {flag}, .control = false});
    auto status = shell.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << flag;
    EXPECT_EQ(*status, 0) << flag << ": " << shell.stderr_text();
    EXPECT_TRUE(x.window_titles().empty()) << flag;
    EXPECT_FALSE(std::filesystem::exists(shell.home() / "loaded.json"));
  }
}

TEST_F(ShellE2E, ThePageSeesThePolicyAndTheFrozenGlobals) {
  ShellProcess shell(x, {.binary = test_shell_binary()});
  ASSERT_TRUE(shell.loaded().ok());
  struct Case {
    const char* body;
    Json expected;
  };
  const Case cases[] = {
      {"try { eval('1'); return 'ran'; } catch (e) { return e.name; }", "EvalError"},
      {"try { new Function('return 1')(); return 'ran'; } catch (e) { return e.name; }", "EvalError"},
      {"'use strict'; try { globalThis.__VARNOCK_ENGINE_UI_SHELL__ = 1; return 'replaced'; }"
       " catch (e) { return e.name; }", "TypeError"},
      {"'use strict'; try { __VARNOCK_ENGINE_UI_SHELL__.product = 'x'; return 'changed'; }"
       " catch (e) { return e.name; }", "TypeError"},
      {"return Object.keys(globalThis).includes('__VARNOCK_ENGINE_UI_SHELL__')", false},
      {"__VARNOCK_ENGINE_UI_SHELL__.capabilities.push('x'); return __VARNOCK_ENGINE_UI_SHELL__.capabilities.length",
       4},
      {"'use strict'; try { Object.prototype.injected = 1; return 'added'; } catch (e) { return e.name; }",
       "TypeError"},
  };
  for (const auto& c : cases) {
    auto r = shell.eval("main", c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.body;
  }
}

TEST_F(ShellE2E, CommandBridgeChecksGrantsAndAnswersOnce) {
  ShellProcess shell(x, {.binary = test_shell_binary()});
  ASSERT_TRUE(shell.loaded().ok());
  auto call = [&](const std::string& name, const std::string& args) {
    return shell.eval("main", "try { return {value: await __VARNOCK_INVOKE__('" + name + "', " + args +
                                  ")}; } catch (e) { return {error: e}; }");
  };
  auto refused = call("window.close", "{}");
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(*refused, Json({{"error", "Command window.close not allowed by ACL"}}));

  auto maximize = call("window.toggle_maximize", "{}");
  ASSERT_TRUE(maximize.ok()) << maximize.error();
  EXPECT_EQ(*maximize, Json({{"value", nullptr}}));
  auto windows = shell.windows();
  ASSERT_TRUE(windows.ok());
  EXPECT_EQ((*windows)[0]["maximized"], true);

  // A granted command reaches the router; a bad argument comes back as the router's failure text.
  auto menu = call("shell_menu", "{}");
  ASSERT_TRUE(menu.ok()) << menu.error();
  EXPECT_TRUE(menu->contains("error")) << menu->dump();
  EXPECT_TRUE((*menu)["error"].is_string());
}

TEST_F(ShellE2E, PrivateSchemeAnswersThePageWithReadableResponses) {
  ShellProcess shell(x, {.binary = test_shell_binary()});
  ASSERT_TRUE(shell.loaded().ok());
  // Text, Blob and FormData bodies all arrive (the last two as text) and the answer is readable
  // cross-origin from the application's origin.
  for (const char* body : {"'{}'", "new Blob(['{}'], {type: 'application/json'})", "(() => { const f = new FormData();"
                                                                                     " f.append('a', new Blob(['x'])); return f; })()"}) {
    auto r = shell.eval("main", std::string("const r = await fetch('ravaradidira://localhost/no-such-route', "
                                            "{method: 'POST', body: ") + body +
                                    "}); return {status: r.status, type: r.headers.get('content-type'), text: await r.text()};");
    ASSERT_TRUE(r.ok()) << body << ": " << r.error();
    EXPECT_TRUE((*r)["status"].is_number()) << body << r->dump();
    EXPECT_TRUE((*r)["text"].is_string()) << body;
    // The route's own headers reach the page across origins.
    EXPECT_TRUE((*r)["type"].is_string()) << body << r->dump();
  }
  auto windows = shell.windows();
  ASSERT_TRUE(windows.ok());
  EXPECT_EQ(windows->size(), 1u);
}

TEST_F(ShellE2E, LocalStorageSurvivesARestart) {
  std::filesystem::path home = varnock::testing::make_temp_folder("varnock-e2e-keep");
  {
    ShellProcess first(x, {.binary = test_shell_binary(), .home = home});
    ASSERT_TRUE(first.loaded().ok());
    ASSERT_TRUE(first.eval("main", "localStorage.setItem('kept', 'yes'); return true").ok());
    EXPECT_EQ(first.stop(), 0);
  }
  std::filesystem::remove(home / "loaded.json");
  {
    ShellProcess second(x, {.binary = test_shell_binary(), .home = home});
    ASSERT_TRUE(second.loaded().ok());
    auto kept = second.eval("main", "return localStorage.getItem('kept')");
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(*kept, "yes");
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

TEST_F(ShellE2E, ClosingTheLastWindowEndsWithZeroAndASecondStartHandsOver) {
  ShellProcess shell(x, {.binary = test_shell_binary()});
  ASSERT_TRUE(shell.loaded().ok());
  ShellProcess second(x, {.binary = VARNOCK_BINARY, .args = {"varnock://return/"}, .home = shell.home(),
                          .control = false});
  auto second_status = second.wait(std::chrono::seconds(20));
  ASSERT_TRUE(second_status.has_value());
  EXPECT_EQ(*second_status, 0);
  auto windows = shell.windows();
  ASSERT_TRUE(windows.ok());
  EXPECT_EQ(windows->size(), 1u);

  // Closing the last window ends the process, often before the answer is written: the exit shows
  // the close took effect. An answer that does come must not be a refusal.
  auto closed = shell.request(Json{{"op", "close"}, {"window", "main"}});
  if (!closed) {
    EXPECT_EQ(closed.error(), "the control socket is closed");
  }
  auto status = shell.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST_F(ShellE2E, ExitWithACodeEndsTheProcessWithIt) {
  ShellProcess shell(x, {.binary = test_shell_binary()});
  ASSERT_TRUE(shell.loaded().ok());
  // The process may end before the answer is written.
  (void)shell.request(Json{{"op", "exit"}, {"code", 7}});
  auto status = shell.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 7);
}

// The answer to an X client's set-up request on `display` (1: accepted), or -1 when the connection
// fails or closes first.
int x_setup_answer(const std::string& display) {
  const std::string name = "/tmp/.X11-unix/X" + display.substr(1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // the abstract name X clients try first
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int answer = -1;
  const unsigned char request[12] = {'l', 0, 11, 0};  // little-endian, protocol 11.0, no authorization
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), offsetof(sockaddr_un, sun_path) + 1 + name.size()) == 0 &&
      ::write(fd, request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
    pollfd p{fd, POLLIN, 0};
    unsigned char status = 0;
    if (::poll(&p, 1, 20000) > 0 && ::read(fd, &status, 1) == 1) answer = status;
  }
  ::close(fd);
  return answer;
}

// A test's starts follow one another on one display, and a program's helper processes leave after
// it: the server must take a client that comes just as the last one left (by default Xvfb then
// resets, and drops whoever connects meanwhile: "cannot open the display").
TEST(ShellHarness, TheDisplayTakesAClientThatComesJustAsTheLastOneLeft) {
  XServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  for (int round = 0; round < 50; ++round) ASSERT_EQ(x_setup_answer(x.display()), 1) << "round " << round;
}

// A start that fails ends its process: the test that awaits the page hears of it at once, with
// the status, not at the start bound.
TEST(ShellHarness, AStartThatFailsIsSeenAtOnce) {
  XServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  ShellProcess shell(x, {.binary = "/bin/false", .control = false});
  const auto started = std::chrono::steady_clock::now();
  const auto page = wait_while_running(shell, kStartLimit, [](std::chrono::milliseconds slice) {
    std::this_thread::sleep_for(slice);  // a page that never reports
    return std::optional<int>();
  });
  EXPECT_FALSE(page);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kStartLimit) << "held to the start bound";
  EXPECT_EQ(shell.state_text().rfind("the shell ended with status 1", 0), 0u) << shell.state_text();
}

}  // namespace
}  // namespace varnock::testing
