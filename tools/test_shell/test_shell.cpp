// The product's start-up, plus a control socket for end-to-end tests. VARNOCK_TEST_CONTROL names a
// UNIX socket path; each request is one JSON line, each answer one JSON line:
//   {"op":"eval","window":"main","script":"return document.title"} -> {"ok":true,"value":"Varnock"}
//   {"op":"windows"} -> {"ok":true,"value":[{"label":"main","title":...,"width":...}, ...]}
//   {"op":"close","window":"main"} -> {"ok":true,"value":null}   (as the window's close button)
//   {"op":"exit","code":0} -> {"ok":true,"value":null}
// "script" is a function body; a returned promise is awaited.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "app/shell.h"
#include "base/json.h"
#include "base/thread.h"
#include "platform/app_framework.h"
#include "platform/linux/gtk_app.h"
#include "platform/linux/desktop_entry.h"
#include "platform/linux/install.h"
#include "platform/linux/root_start.h"
#ifdef VARNOCK_TEST_SHELL_FAKE_DNSSD
#include "platform/dnssd.h"
#include "platform/fake/fake_dnssd.h"
#endif

namespace {

using namespace varnock;
using platform::AppHandle;

// How long an eval request waits for the window's callback before answering with an error; the
// connection's thread is blocked for that whole time.
constexpr auto kEvalLimit = std::chrono::seconds(60);

// Snapshot of one window for the "windows" op. Width and height appear only when inner_size yields
// a value, and each boolean query that fails becomes null rather than false, so a test can tell
// "unknown" from "no".
Json window_state(const platform::WindowPtr& w) {
  Json j = Json::object();
  j["label"] = w->label();
  j["title"] = w->title();
  j["url"] = w->url();
  if (auto size = w->inner_size()) {
    j["width"] = size->first;
    j["height"] = size->second;
  }
  auto flag = [&](const char* name, Result<bool> r) { j[name] = r ? Json(*r) : Json(nullptr); };
  flag("focused", w->is_focused());
  flag("fullscreen", w->is_fullscreen());
  flag("maximized", w->is_maximized());
  flag("minimized", w->is_minimized());
  flag("decorated", w->is_decorated());
  j["hasHandle"] = w->native_handle() != nullptr;
  return j;
}

// Turns one request line into one answer object in which every path sets "ok" and failures carry
// "error". A missing "op" defaults to eval and a missing "window" to "main", so {"script":"return
// 1"} runs in the main window.
Json handle(const AppHandle& app, const std::string& line) {
  Json out = Json::object();
  auto request = parse_json_strict(line);
  if (!request || !request->is_object()) {
    out["ok"] = false;
    out["error"] = "bad request";
    return out;
  }
  std::string op = request->value("op", "eval");
  if (op == "windows") {
    Json list = Json::array();
    for (auto& w : app->windows()) list.push_back(window_state(w));
    out["ok"] = true;
    out["value"] = list;
  } else if (op == "close") {
    auto w = app->window(request->value("window", "main"));
    // A missing window is folded into the same Status path as a failing close, so both answer
    // {"ok":false,"error":...}.
    Status s = w ? w->close() : Status(fail("no such window"));
    out["ok"] = s.ok();
    if (s) out["value"] = nullptr;
    else out["error"] = s.error();
  } else if (op == "exit") {
    // Exit is only requested here; the answer is still returned and written back by
    // serve_connection afterwards.
    app->exit(request->value("code", 0));
    out["ok"] = true;
    out["value"] = nullptr;
  } else if (op == "eval") {
    auto w = app->window(request->value("window", "main"));
    if (!w) {
      out["ok"] = false;
      out["error"] = "no such window";
      return out;
    }
    // The callback holds its own reference to the promise, so a callback that arrives after the
    // timeout below has returned still sets a live promise.
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto future = done->get_future();
    w->evaluate(request->value("script", "return null"),
                [done](Result<std::string> r) { done->set_value(std::move(r)); });
    if (future.wait_for(kEvalLimit) != std::future_status::ready) {
      out["ok"] = false;
      out["error"] = "the script did not finish";
      return out;
    }
    auto r = future.get();
    if (!r) {
      out["ok"] = false;
      out["error"] = r.error();
    } else {
      // The script's result text is read as JSON; text that does not parse still answers ok with
      // "value":null, the same as a script returning null.
      auto value = parse_json_strict(*r);
      out["ok"] = true;
      out["value"] = value ? *value : Json(nullptr);
    }
  } else {
    out["ok"] = false;
    out["error"] = "unknown op";
  }
  return out;
}

// Reads bytes into a buffer and answers each complete newline-terminated line in order, while a
// partial line waits for more data. For example, a read of {"op":"windows"}\n{"op answers the
// first request and keeps {"op buffered. The loop ends when read returns 0 or fails, then the
// descriptor is closed and any unterminated trailing text is dropped.
void serve_connection(AppHandle app, int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, std::size_t(n));
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      std::string answer = to_json_text(handle(app, line)) + "\n";
      std::size_t off = 0;
      // Loops because write may accept only part of the answer; a failed write abandons the rest
      // of that answer, but reading continues.
      while (off < answer.size()) {
        ssize_t w = ::write(fd, answer.data() + off, answer.size() - off);
        if (w <= 0) break;
        off += std::size_t(w);
      }
    }
  }
  ::close(fd);
}

// Listens on a UNIX stream socket at path, removing any file already there so bind does not fail
// on a leftover socket. Each accepted client gets its own detached thread, so one slow eval does
// not hold up other connections.
void serve_control(AppHandle app, std::string path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, hence the >= check.
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "test control: cannot listen on %s\n", path.c_str());
    return;
  }
  for (;;) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is simply retried.
    if (client < 0) continue;
    spawn_detached("test-control", [app, client] { serve_connection(app, client); });
  }
}

// Forwards every hook to the wrapped builder unchanged; it only records the app returned by a
// successful build and, in run, starts the control server before handing over to the inner run
// loop. If build fails or is not called before run, app_ stays empty and no server starts.
class ControlledBuilder final : public platform::AppBuilder {
 public:
  explicit ControlledBuilder(std::unique_ptr<platform::AppBuilder> inner) : inner_(std::move(inner)) {}
  void on_second_instance(platform::SecondInstanceHook h) override { inner_->on_second_instance(std::move(h)); }
  void register_async_scheme(const std::string& s, platform::SchemeHook h) override {
    inner_->register_async_scheme(s, std::move(h));
  }
  void on_window_focus(platform::WindowFocusHook h) override { inner_->on_window_focus(std::move(h)); }
  void on_page_load(platform::PageLoadHook h) override { inner_->on_page_load(std::move(h)); }
  void invoke_handler(platform::InvokeHook h) override { inner_->invoke_handler(std::move(h)); }
  void on_menu_event(platform::MenuHook h) override { inner_->on_menu_event(std::move(h)); }
  void setup(platform::SetupHook h) override { inner_->setup(std::move(h)); }
  Result<AppHandle> build(platform::AppContext context) override {
    auto r = inner_->build(std::move(context));
    if (r) app_ = *r;
    return r;
  }
  int run(platform::RunEventHook on_event) override {
    // The server starts only when VARNOCK_TEST_CONTROL is set and non-empty and an app was built.
    if (const char* path = std::getenv("VARNOCK_TEST_CONTROL"); path && *path && app_)
      spawn_detached("test-control", [app = app_, p = std::string(path)] { serve_control(app, p); });
    return inner_->run(std::move(on_event));
  }

 private:
  std::unique_ptr<platform::AppBuilder> inner_;
  AppHandle app_;
};

}  // namespace

// Either platform check may end start-up early with its own status; otherwise the wrapping builder
// is installed as the default before shell_main runs.
int main(int argc, char** argv) {
  if (auto status = platform::linux_impl::run_desktop_exec_mode(argc, argv)) return *status;
  if (auto status = platform::linux_impl::refuse_start_in_another_accounts_folders(
          std::string(config::kIdentifier), app::version_text() + " starting"))
    return *status;
  platform::linux_impl::install_linux_platform();
#ifdef VARNOCK_TEST_SHELL_FAKE_DNSSD
  // DNS-SD answered in-process, each registration and withdrawal reported on standard error: the
  // test needs no daemon and learns the listener's port.
  auto dnssd = std::make_shared<platform::fake::FakeDnsSd>();
  dnssd->observer = [](const platform::fake::FakeDnsSd::Event& e) {
    const bool registered = e.kind == platform::fake::FakeDnsSd::Event::Kind::Register;
    // The port is cast to unsigned to match the %u format.
    std::fprintf(stderr, "dnssd %s %u %s\n", registered ? "register" : "withdraw", static_cast<unsigned>(e.port),
                 e.name.c_str());
  };
  platform::set_dnssd_publisher(dnssd);
#endif
  platform::set_default_app_builder(
      [] { return std::make_unique<ControlledBuilder>(platform::linux_impl::make_gtk_app_builder()); });
  int status = app::shell_main(argc, argv);
  // _exit skips the stdio flushing that exit performs, so without these flushes buffered lines
  // such as the dnssd events could be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
