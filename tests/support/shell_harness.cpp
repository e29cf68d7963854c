/*
 * Starts and drives the processes of an end-to-end test: a private Xvfb whose display number it
 * reads from -displayfd, and the shell under test with its own home, environment and stdout/stderr
 * files. Both are started with posix_spawnp, with standard input on /dev/null. Exits are polled
 * with waitpid and WNOHANG rather than by blocking, so every wait has a bound. ShellProcess talks
 * to a test shell over a Unix control socket, one JSON line each way, and eval, call_module,
 * windows and the page and window waits all go through request. status_ caches the first reaped
 * exit status, so wait, stop, running and the destructor share one answer, while log reads reopen
 * the stream files on every call.
 */
#include "support/shell_harness.h"

#include "support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace varnock::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Starts argv[0], looked up on PATH, with exactly `env` as its environment. Standard input is
// /dev/null, and a negative out_fd or err_fd sends that stream there too. Answers the child's pid,
// or -1 when posix_spawnp fails.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int err_fd,
            int keep_fd = -1, const std::filesystem::path* cwd = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  // The dup2 actions copy devnull onto 0, 1 and 2, and a dup2 clears FD_CLOEXEC on the copy, so
  // the child keeps those while this O_CLOEXEC original closes at exec.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devnull, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd >= 0 ? err_fd : devnull, 2);
  (void)keep_fd;
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(devnull);
  return pid;
}

// Polls with WNOHANG every 20 ms until `limit`. Answers the exit code, or 128 plus the signal for
// a killed process (SIGTERM, 15, gives 143); -1 when waitpid fails; none at the limit. A zero
// limit makes exactly one check.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> base_env() {
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p) env.emplace_back(*p);
  return env;
}

// Replaces the first entry for `name` or appends one; matching on "name=" keeps DISPLAY from
// matching an entry such as DISPLAY2=...
void set_env(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  for (auto& e : env)
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = prefix + value;
      return;
    }
  env.push_back(prefix + value);
}

// Reads the whole file as bytes; a file that cannot be opened reads as empty.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

XServer::XServer() {
  int fds[2];
  // Without the pipe there is no display number, so ok() stays false and no Xvfb is started.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The write end must survive exec for -displayfd.
  ::fcntl(fds[1], F_SETFD, 0);
  // -noreset: by default Xvfb resets when its last client leaves and drops whoever connects
  // meanwhile, and a test's starts (and a program's helper processes leaving) meet that under load.
  pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                "-noreset"},
               base_env(), -1, -1);
  ::close(fds[1]);
  // Xvfb writes its display number once it accepts clients; one that cannot start ends, which
  // closes the pipe.
  std::string number;
  // The number arrives one byte at a time up to the newline, polling in 100 ms steps; read answers
  // 0 once Xvfb ends, which stops the loop early, and a failed spawn skips it entirely.
  bool whole = false;
  pollfd p{fds[0], POLLIN, 0};
  auto end = Clock::now() + kStartLimit;
  while (pid_ > 0 && !whole && Clock::now() < end) {
    if (::poll(&p, 1, 100) > 0) {
      char c;
      ssize_t n = ::read(fds[0], &c, 1);
      if (n <= 0) break;
      whole = c == '\n';
      if (!whole) number += c;
    }
  }
  ::close(fds[0]);
  // Only a whole line names the display: a number cut short by the limit could name another's.
  if (whole && !number.empty()) display_ = ":" + number;
}

// SIGTERM first, then SIGKILL when Xvfb has not ended 5 s later; the waits also reap it.
XServer::~XServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait_for(pid_, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait_for(pid_, std::chrono::seconds(5));
    }
  }
}

// Standard output goes to a mkstemp file, which is read back and removed afterwards. The status is
// -1 when the program cannot start or has not ended within 20 s; whatever it wrote by then is
// still answered.
std::pair<std::string, int> XServer::run(const std::vector<std::string>& argv) const {
  std::string path = (std::filesystem::temp_directory_path() / "varnock-xrun-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  auto env = base_env();
  set_env(env, "DISPLAY", display_);
  pid_t pid = spawn(argv, env, fd, -1);
  auto status = pid > 0 ? wait_for(pid, std::chrono::seconds(20)) : std::optional<int>(-1);
  ::close(fd);
  std::string out = read_file(path);
  ::unlink(path.c_str());
  return {out, status.value_or(-1)};
}

// xdotool search prints one window id per line, and each id costs one more run to get its name.
// The runs' statuses are not used: whatever a run printed is taken as its answer.
std::vector<std::string> XServer::window_titles() const {
  auto [ids, status] = run({"xdotool", "search", "--onlyvisible", "--name", "."});
  std::vector<std::string> titles;
  std::istringstream lines(ids);
  std::string id;
  while (std::getline(lines, id)) {
    if (id.empty()) continue;
    auto [name, s] = run({"xdotool", "getwindowname", id});
    while (!name.empty() && name.back() == '\n') name.pop_back();
    titles.push_back(name);
  }
  return titles;
}

// Builds the child's environment in layers, each set_env overriding the earlier ones: the test's
// own environment (unless clean_env), DISPLAY and HOME, the XDG folders inside the home (only
// without a user), the update transport, the marker and control paths, and finally options.env, so
// a test can replace any of them.
ShellProcess::ShellProcess(const XServer& x, ShellOptions options) {
  if (options.home) {
    home_ = *options.home;
  } else {
    home_ = make_temp_folder("varnock-e2e-home");
    own_home_ = true;
  }
  if (!options.user) {
    // With a user, the program gets the desktop's default layout below HOME, so no folders are
    // made or named. XDG_RUNTIME_DIR is made owner-only (0700), as the XDG base directory rules
    // ask.
    for (const char* sub : {"data", "cache", "config", "runtime"}) std::filesystem::create_directories(home_ / sub);
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  marker_ = home_ / "loaded.json";
  control_ = home_ / "control.sock";
  stderr_file_ = home_ / "stderr.txt";
  stdout_file_ = home_ / "stdout.txt";
  // A reused home may still hold an earlier run's marker; removing it keeps loaded() from
  // answering before this process writes its own.
  std::filesystem::remove(marker_);
  auto env = options.clean_env ? std::vector<std::string>{} : base_env();
  // A session's programs reach its message bus; without one GTK would launch a bus of its own.
  if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS"); options.clean_env && bus)
    set_env(env, "DBUS_SESSION_BUS_ADDRESS", bus);
  set_env(env, "DISPLAY", x.display());
  set_env(env, "HOME", home_.string());
  if (!options.user) {
    set_env(env, "XDG_DATA_HOME", (home_ / "data").string());
    set_env(env, "XDG_CACHE_HOME", (home_ / "cache").string());
    set_env(env, "XDG_CONFIG_HOME", (home_ / "config").string());
    set_env(env, "XDG_RUNTIME_DIR", (home_ / "runtime").string());
  }
  // Every shell runs its self-updater: a test that serves no release keeps it on loopback, at a port
  // where nothing listens.
  set_env(env, "VARNOCK_ENGINE_UI_UPDATE_TRANSPORT", "http://127.0.0.1:9");
  // clean_env leaves the marker out too, so loaded() on such a shell only ends at its limit or
  // when the process ends.
  if (!options.clean_env) set_env(env, "VARNOCK_LOADED_MARKER", marker_.string());
  if (options.control) set_env(env, "VARNOCK_TEST_CONTROL", control_.string());
  for (auto& [k, v] : options.env) set_env(env, k, v);
  std::vector<std::string> argv{options.binary};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // O_APPEND lets a later process on the same home add to the same files; wait_for_line's `from`
  // can then skip the earlier run's lines.
  int err = ::open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int out = ::open(stdout_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The parent's descriptors close right after the start; the spawn's dup2 actions give the child
  // its own copies on 1 and 2.
  pid_ = options.user ? options.user->spawn(argv, env, out, err, options.confine)
                      : spawn(argv, env, out, err, -1, options.cwd ? &*options.cwd : nullptr);
  ::close(err);
  ::close(out);
}

// The control connection closes first, then an unreaped process is stopped; a home passed in
// through the options is left in place.
ShellProcess::~ShellProcess() {
  if (control_fd_ >= 0) ::close(control_fd_);
  if (pid_ > 0 && !status_) stop();
  if (own_home_) {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
}

// Checks every 50 ms. A marker answers its JSON, and a marker that does not parse fails at once. A
// process that has ended fails with its status and stderr. The limit fails with stderr.
Result<Json> ShellProcess::loaded(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::error_code ec;
    if (std::filesystem::exists(marker_, ec)) {
      auto j = parse_json_strict(read_file(marker_));
      if (!j) return fail("the marker is not JSON");
      return *j;
    }
    if (!status_) {
      int status = 0;
      // The status reaped here is kept in status_, so a later wait or stop answers it instead of
      // calling waitpid on a pid already reaped.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return fail("the shell ended with status " + std::to_string(*status_) + ": " + stderr_text());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("the page did not load in time: " + stderr_text());
}

// Connects lazily, retrying every 50 ms for up to 20 s while the shell creates its socket, and
// keeps the connection for later requests. One JSON line goes out and one comes back: {"ok": true,
// "value": ...} answers the value; otherwise the "error" text becomes the failure.
Result<Json> ShellProcess::request(const Json& req) {
  if (control_fd_ < 0) {
    auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control_.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        control_fd_ = fd;
        break;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (control_fd_ < 0) return fail("no control socket (is this the test shell?)");
  }
  std::string line = to_json_text(req) + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE.
  if (::send(control_fd_, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
    return fail("the control socket is closed");
  std::string answer;
  char c;
  pollfd p{control_fd_, POLLIN, 0};
  while (true) {
    // The 90 s bound applies to each byte, so a long answer that keeps arriving is not cut off.
    if (::poll(&p, 1, 90000) <= 0) return fail("no answer from the control socket");
    if (::read(control_fd_, &c, 1) != 1) return fail("the control socket is closed");
    if (c == '\n') break;
    answer += c;
  }
  auto j = parse_json_strict(answer);
  if (!j || !j->is_object()) return fail("bad control answer");
  if (!(*j)["ok"].get<bool>()) return fail((*j)["error"].get<std::string>());
  return (*j)["value"];
}

Result<Json> ShellProcess::eval(const std::string& window, const std::string& body) {
  return request(Json{{"op", "eval"}, {"window", window}, {"script", body}});
}

Result<Json> ShellProcess::windows() { return request(Json{{"op", "windows"}}); }

// module, function and args are written into the script as JSON literals, and args is spread, so
// it must be an array. For "/src/a.js", "f" and [1,2], the script calls m["f"](...[1,2]).
Result<Json> ShellProcess::call_module(const std::string& window, const std::string& module,
                                       const std::string& function, const Json& args) {
  // Imported by the document's own address, the module is the instance the page already runs.
  return eval(window, "const m = await import(new URL(" + to_json_text(module) + ", location.href).href);\n"
                      "return await m[" + to_json_text(function) + "](..." + to_json_text(args) + ");");
}

// A failed evaluation, a document still loading, or a different href all count as not yet; the
// href must equal `url` exactly.
bool ShellProcess::wait_for_page(const std::string& window, const std::string& url,
                                 std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    auto seen = eval(window, "return document.readyState === 'complete' ? location.href : null;");
    if (seen && *seen == Json(url)) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Each listed window is matched on its "label"; with present false, the call waits for the label
// to vanish. A failed or non-array answer counts as not yet.
bool ShellProcess::wait_for_window(const std::string& label, bool present, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (auto list = windows(); list && list->is_array()) {
      bool seen = false;
      for (const auto& w : *list) seen = seen || w.value("label", "") == label;
      if (seen == present) return true;
    }
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Only an ended process, or a waitpid error as -1, is kept in status_; a timeout leaves it empty,
// so the next call waits again.
std::optional<int> ShellProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  status_ = wait_for(pid_, limit);
  return status_;
}

// After SIGKILL the status is recorded as -1 whatever the last wait saw, so no later call signals
// this pid again.
int ShellProcess::stop(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  ::kill(pid_, SIGTERM);
  if (auto s = wait(limit)) return *s;
  ::kill(pid_, SIGKILL);
  wait(std::chrono::seconds(5));
  status_ = -1;
  return -1;
}

// A zero limit makes wait_for check once, without sleeping.
bool ShellProcess::running() { return !wait(std::chrono::milliseconds(0)); }

// running() reaps a process that has ended, so status_ holds a value on the second branch.
std::string ShellProcess::state_text() {
  if (running()) return "the shell still runs";
  return "the shell ended with status " + std::to_string(*status_) + ": " + stderr_text();
}

std::string ShellProcess::stderr_text() const { return read_file(stderr_file_); }

// Rereads the file on every call; text after the last newline is not answered until its newline
// arrives.
std::vector<std::string> ShellProcess::lines(Stream stream) const {
  std::vector<std::string> lines;
  std::string text = read_file(stream == Stream::Err ? stderr_file_ : stdout_file_);
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));  // a line still being written is left for later
  return lines;
}

// The pattern is compiled once and the file is reread every 50 ms. The answer is the whole match
// followed by each group: for "register (\d+)" and the line "dnssd register 5353 Cup", it is
// {"register 5353", "5353"}.
std::optional<std::vector<std::string>> ShellProcess::wait_for_line(const std::string& pattern,
                                                                    std::chrono::milliseconds limit,
                                                                    std::size_t from, Stream stream) const {
  const std::regex re(pattern);
  auto end = Clock::now() + limit;
  for (;;) {
    auto seen = lines(stream);
    for (std::size_t i = from; i < seen.size(); ++i) {
      std::smatch m;
      if (std::regex_search(seen[i], m, re)) return std::vector<std::string>(m.begin(), m.end());
    }
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Counts lines that contain `text`, not occurrences: a line holding it twice adds 1.
std::size_t ShellProcess::count_lines(const std::string& text, Stream stream) const {
  std::size_t n = 0;
  for (const auto& line : lines(stream)) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace varnock::testing
