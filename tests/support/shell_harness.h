#pragma once
// End-to-end harness: runs the real shell (or varnock-test-shell, the same start-up with a control
// socket) on a private Xvfb display with a private home, and talks to it.
//
//   XServer x;                                   // one Xvfb per test process, -displayfd picks the number
//   ShellProcess shell(x, {.binary = test_shell_binary()});
//   Json seen = shell.loaded().value();          // what the main window's page saw on its first load
//   Json v = shell.eval("main", "return await __VARNOCK_INVOKE__('shell_menu', {menu: {...}})").value();
//   Json ws = shell.windows().value();           // labels, titles, sizes, states
//   Json r = shell.call_module("main", "/src/core_host.js", "takeSignOut").value();  // drive the page
//   auto port = shell.wait_for_line(R"(dnssd register (\d+) Cup)");                  // read its log
//   int status = shell.stop();                   // SIGTERM: the ordinary close, exit event included
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "support/desktop_user.h"

namespace varnock::testing {

#ifdef VARNOCK_BINARY_DIR
inline std::string test_shell_binary() { return VARNOCK_BINARY_DIR "/tools/test_shell/varnock-test-shell"; }
#endif

// How long a start-up may take before a test gives up on it: Xvfb's, and a shell's up to its main
// window's first page load. On a loaded machine (every test program at once, each with its own Xvfb
// and WebKit's processes) these take many times their idle figure. Only a start that hangs meets the
// bound: one that fails ends its process, and the waits below see that at once.
inline constexpr std::chrono::seconds kStartLimit{120};

// A private Xvfb server for the life of the object.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  // Runs a program on this display, answers its standard output and exit status.
  std::pair<std::string, int> run(const std::vector<std::string>& argv) const;
  // Titles of the mapped top-level windows (xdotool), e.g. {"Varnock"}.
  std::vector<std::string> window_titles() const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// What the e2e shells add to a desktop session's environment: no accessibility bus, GTK's own file
// chooser in place of a portal, and software drawing.
inline std::vector<std::pair<std::string, std::string>> quiet_desktop_env() {
  return {{"NO_AT_BRIDGE", "1"},
          {"GTK_USE_PORTAL", "0"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"}};
}

struct ShellOptions {
  std::string binary{};
  std::vector<std::string> args{};                         // after the program path
  std::vector<std::pair<std::string, std::string>> env{};  // added to the private environment
  std::optional<std::filesystem::path> home{};             // reuse a home (storage across restarts)
  bool control = true;                                     // test shell only
  // Only what a desktop session gives a program (HOME, the XDG folders, DISPLAY, the session bus when
  // the test has one) and `env`: nothing else of the test's own environment, no load marker.
  bool clean_env = false;
  // Runs the program as this user (umask 002) in its own home as a desktop lays it out: the XDG
  // folders are the defaults below HOME (none is set), XDG_RUNTIME_DIR and the bus come from `env`.
  const DesktopUser* user = nullptr;
  Confinement confine{};  // with `user` only
  // The program's working folder (as a file manager starts it from a folder); the test's own when unset.
  std::optional<std::filesystem::path> cwd{};
};

// The installed copy `program` started from a desktop session of `user` (its home, runtime folder and
// bus, the session's PATH), with the update transport setting at `transport` and the test answer
// `answer` pressing the update sheet's button.
inline ShellOptions installed_copy_options(const DesktopUser& user, const std::filesystem::path& program,
                                           const std::filesystem::path& home, const std::filesystem::path& runtime,
                                           const std::string& bus, const std::string& transport,
                                           const std::string& answer) {
  ShellOptions o;
  o.binary = program.string();
  o.home = home;
  o.clean_env = true;
  o.control = false;
  o.user = &user;
  o.env = {{"XDG_RUNTIME_DIR", runtime.string()},
           {"DBUS_SESSION_BUS_ADDRESS", bus},
           {"PATH", "/usr/bin:/bin"},
           {"VARNOCK_ENGINE_UI_UPDATE_TRANSPORT", transport},
           {"VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER", answer}};
  return o;
}

class ShellProcess {
 public:
  ShellProcess(const XServer& x, ShellOptions options);
  ~ShellProcess();  // stops the process if it still runs, removes a home it made
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }
  // The JSON the start-up probe wrote after the main window's first load.
  Result<Json> loaded(std::chrono::milliseconds limit = kStartLimit);
  // Runs a function body in a window's page; a returned promise is awaited. The failure is the
  // script's exception text.
  Result<Json> eval(const std::string& window, const std::string& body);
  // Awaits one export of the page's own modules (the instance the page runs), called with `args`.
  Result<Json> call_module(const std::string& window, const std::string& module, const std::string& function,
                           const Json& args = Json::array());
  Result<Json> windows();
  // Waits until the window's document at `url` has finished loading (an evaluation that its
  // replaced first document drops counts as not yet); false at the limit.
  bool wait_for_page(const std::string& window, const std::string& url,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until a window with this label is listed (true) or the limit passes.
  bool wait_for_window(const std::string& label, bool present = true,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));
  Result<Json> request(const Json& request);
  // Waits for the process to end; none when it is still running at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // SIGTERM, then waits; SIGKILL after the limit (answers -1 then).
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the process still runs; one that ended keeps its status for `wait` and `stop`.
  bool running();
  // For a failure message: the status and standard error of a process that ended, or that it runs.
  std::string state_text();
  // Everything the process wrote to its standard error stream so far.
  std::string stderr_text() const;
  enum class Stream { Out, Err };
  // The complete lines written to a stream so far (a second process started on the same home with
  // the same streams appends to them).
  std::vector<std::string> lines(Stream stream = Stream::Err) const;
  std::vector<std::string> stderr_lines() const { return lines(Stream::Err); }
  // The groups of the first line (from line `from` on) that `pattern` matches (ECMAScript syntax,
  // searched), waiting up to `limit`; none at the limit.
  std::optional<std::vector<std::string>> wait_for_line(const std::string& pattern,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(15),
                                                        std::size_t from = 0, Stream stream = Stream::Err) const;
  // How many lines of a stream hold `text`.
  std::size_t count_lines(const std::string& text, Stream stream = Stream::Err) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path home_;
  bool own_home_ = false;
  std::filesystem::path marker_, control_, stderr_file_, stdout_file_;
  int control_fd_ = -1;
};

// Asks `look` (which waits up to the time it is given for what the test awaits, and answers
// something that tests false while it has not come) until it answers, the shell ends or `limit`
// passes: a start that fails is seen at once, not at the limit. What came before the end counts.
template <class Look>
auto wait_while_running(ShellProcess& shell, std::chrono::milliseconds limit, Look look)
    -> decltype(look(std::chrono::milliseconds{})) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (auto got = look(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(100)))) return got;
    if (left <= std::chrono::milliseconds(0) || !shell.running()) return look(std::chrono::milliseconds(0));
  }
}

}  // namespace varnock::testing
