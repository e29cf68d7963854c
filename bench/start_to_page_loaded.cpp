// Start to page loaded: the real program, started as a user starts it (a fresh process, an empty
// private home so it is a first start, the page it ships), until its main window's page has loaded,
// against a bare WebKitGTK window loading the same page bytes. Both run on the benchmark's own Xvfb,
// both report "loaded" the same way (the first finished load runs the shell's start-up probe script
// in the page and renames its answer into the file VARNOCK_LOADED_MARKER names), and both are ended
// with SIGTERM and must end with status 0. Needs a session bus (scripts/with-session-bus), as a desktop session has.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/load_probe.h"
#include "config/configuration.h"
#include "config/page_files.h"
#include "support/shell_harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using varnock::testing::ShellOptions;
using varnock::testing::ShellProcess;
using varnock::testing::XServer;

constexpr auto kLoadLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(20);
constexpr const char* kMainPage = "varnock-app://localhost/index.html";

// The page's bytes exactly as the shell serves them (every file of its page table through
// serve_page), laid out as files for the bare window's scheme handler, which names their content type
// by extension and adds no headers.
class ServedPageCopy {
 public:
  ServedPageCopy() {
    std::string pattern = (fs::temp_directory_path() / "varnock-bench-page-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    dir_ = pattern;
    auto config = varnock::config::build_configuration(varnock::config::embedded_page_source());
    for (const auto& file : config.page_files.files) {
      auto served = varnock::config::serve_page(config, file.key);
      if (served.status != 200) return;
      fs::path target = dir_ / fs::path(std::string(file.key.substr(1)));
      fs::create_directories(target.parent_path());
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      if (!out.write(served.body.data(), std::streamsize(served.body.size()))) return;
    }
    ok_ = true;
  }
  ~ServedPageCopy() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  ServedPageCopy(const ServedPageCopy&) = delete;
  ServedPageCopy& operator=(const ServedPageCopy&) = delete;
  bool ok() const { return ok_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// A fresh, empty home for one start: the program's first start.
class FreshHome {
 public:
  FreshHome() {
    std::string pattern = (fs::temp_directory_path() / "varnock-bench-home-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~FreshHome() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  FreshHome(const FreshHome&) = delete;
  FreshHome& operator=(const FreshHome&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Starts one program in a fresh home and answers the seconds from just before the start until its
// marker appeared (watched with inotify, so the figure is not rounded to a polling period), or the
// error text. The process is then ended the ordinary way and must end with status 0.
std::optional<double> start_until_loaded(const XServer& x, const std::string& binary, std::vector<std::string> args,
                                         std::string& error) {
  FreshHome home;
  const fs::path marker = home.path() / "loaded.json";
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (home.path().empty() || watch < 0 || ::inotify_add_watch(watch, home.path().c_str(), IN_MOVED_TO) < 0) {
    error = "no private home or no inotify watch on it";
    if (watch >= 0) ::close(watch);
    return std::nullopt;
  }
  ShellOptions options;
  options.binary = binary;
  options.args = std::move(args);
  options.home = home.path();
  options.control = false;
  // What a desktop session gives a program (home, XDG folders, display, session bus, search path),
  // and the marker.
  options.clean_env = true;
  options.env = {{"VARNOCK_LOADED_MARKER", marker.string()}};
  if (const char* path = std::getenv("PATH")) options.env.emplace_back("PATH", path);

  const auto start = Clock::now();
  ShellProcess process(x, options);
  std::optional<Clock::time_point> loaded;
  while (!loaded && Clock::now() < start + kLoadLimit) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
      std::error_code ec;
      if (fs::exists(marker, ec)) loaded = Clock::now();
    } else if (process.wait(std::chrono::milliseconds(0))) {
      break;
    }
  }
  ::close(watch);
  if (!loaded) {
    error = binary + " did not load its page: " + process.stderr_text();
    return std::nullopt;
  }
  auto seen = process.loaded(std::chrono::seconds(1));
  if (!seen || (*seen)["page"]["href"] != kMainPage) {
    error = binary + " loaded something else: " + (seen ? varnock::to_json_text(*seen) : seen.error());
    return std::nullopt;
  }
  int status = process.stop(kStopLimit);
  if (status != 0) {
    error = binary + " ended with status " + std::to_string(status) + ": " + process.stderr_text();
    return std::nullopt;
  }
  return std::chrono::duration<double>(*loaded - start).count();
}

// Each iteration starts both programs, in turns first, and times the shell; the counter "ratio" is the
// shell's total time over the bare window's.
void BM_StartToPageLoaded(benchmark::State& state) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    state.SkipWithError("no session bus: run it under scripts/with-session-bus");
    return;
  }
  static XServer x;
  if (!x.ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  ServedPageCopy page;
  if (!page.ok()) {
    state.SkipWithError("the served page could not be copied");
    return;
  }
  const std::string shell = VARNOCK_BINARY, bare = VARNOCK_BARE_WINDOW_BINARY;
  double shell_total = 0, bare_total = 0;
  bool shell_first = true;
  for (auto _ : state) {
    std::string error;
    std::optional<double> shell_time, bare_time;
    for (bool shell_turn : {shell_first, !shell_first}) {
      if (shell_turn) shell_time = start_until_loaded(x, shell, {}, error);
      else bare_time = start_until_loaded(x, bare, {page.dir().string(), varnock::app::load_probe_script()}, error);
      if (!error.empty()) break;
    }
    if (!shell_time || !bare_time) {
      state.SkipWithError(error.c_str());
      return;
    }
    shell_first = !shell_first;
    shell_total += *shell_time;
    bare_total += *bare_time;
    state.SetIterationTime(*shell_time);
  }
  state.counters["ratio"] = shell_total / bare_total;
  state.counters["shell_ms"] = 1e3 * shell_total / double(state.iterations());
  state.counters["bare_ms"] = 1e3 * bare_total / double(state.iterations());
}

// Every start takes a good part of a second: a fixed count keeps the short runs short.
BENCHMARK(BM_StartToPageLoaded)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
