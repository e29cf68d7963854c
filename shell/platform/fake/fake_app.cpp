/*
 * In-memory windows, app and builder for tests. FakeApp owns its windows and finds them by label;
 * each window keeps a raw pointer back to the app so that close() can unregister itself. Every
 * window operation logs its name and can be made to fail per name. FakeAppBuilder only records the
 * hooks it is given; run() calls just the set-up hook and the event hook, against the app made by
 * build(), so build() must come first.
 */
#include "platform/fake/fake_app.h"

#include <algorithm>

namespace varnock::platform::fake {

// url_ reads spec_.url after the move; this works because spec_ is declared before url_ and so is
// built first. Swapping the two members would copy from a moved-from spec.
FakeWindow::FakeWindow(FakeApp* app, WindowSpec spec) : app_(app), spec_(std::move(spec)), url_(spec_.url) {}

// The caller must hold mu_. The name is logged before the check, so ops() lists failed attempts
// too.
bool FakeWindow::failing(const std::string& op) {
  ops_.push_back(op);
  return failing_.count(op) > 0;
}

// The lock lives on in the calling method's scope, so the state change after the macro happens
// under the same lock.
#define FAKE_FAIL(op)                                   \
  std::lock_guard l(mu_);                               \
  if (failing(op)) return ::varnock::fail(std::string(op) + " failed")

std::string FakeWindow::url() { std::lock_guard l(mu_); return url_; }
Status FakeWindow::eval(const std::string& script) {
  FAKE_FAIL("eval");
  scripts_.push_back(script);
  return {};
}
// The answer is copied under the lock and `done` runs after it is released, so the callback may
// call back into this window. fail_op("evaluate") has no effect here; only answer_evaluate makes
// it fail.
void FakeWindow::evaluate(const std::string& script, std::function<void(Result<std::string>)> done) {
  Result<std::string> answer = std::string();
  {
    std::lock_guard l(mu_);
    ops_.push_back("evaluate");
    scripts_.push_back(script);
    answer = evaluate_answer_;
  }
  if (done) done(std::move(answer));
}
Result<bool> FakeWindow::is_focused() { FAKE_FAIL("is_focused"); return focused_; }
Result<bool> FakeWindow::is_decorated() { FAKE_FAIL("is_decorated"); return decorated_; }
Status FakeWindow::set_decorations(bool on) { FAKE_FAIL("set_decorations"); decorated_ = on; return {}; }
Result<bool> FakeWindow::is_fullscreen() { FAKE_FAIL("is_fullscreen"); return fullscreen_; }
Status FakeWindow::set_fullscreen(bool on) { FAKE_FAIL("set_fullscreen"); fullscreen_ = on; return {}; }
Status FakeWindow::set_theme(std::optional<Theme> theme) { FAKE_FAIL("set_theme"); theme_ = theme; return {}; }
Result<bool> FakeWindow::is_minimized() { FAKE_FAIL("is_minimized"); return minimized_; }
Status FakeWindow::minimize() { FAKE_FAIL("minimize"); minimized_ = true; return {}; }
Status FakeWindow::unminimize() { FAKE_FAIL("unminimize"); minimized_ = false; return {}; }
Status FakeWindow::set_focus() { FAKE_FAIL("set_focus"); focused_ = true; return {}; }
Result<bool> FakeWindow::is_maximized() { FAKE_FAIL("is_maximized"); return maximized_; }
Status FakeWindow::toggle_maximize() { FAKE_FAIL("toggle_maximize"); maximized_ = !maximized_; return {}; }
Status FakeWindow::start_dragging() { FAKE_FAIL("start_dragging"); return {}; }
// The inner block releases the window's lock before remove_window takes the app's lock. A failing
// close leaves the window open and still registered.
Status FakeWindow::close() {
  {
    FAKE_FAIL("close");
    closed_ = true;
  }
  app_->remove_window(spec_.label);
  return {};
}
Result<std::pair<int, int>> FakeWindow::inner_size() {
  FAKE_FAIL("inner_size");
  return std::make_pair(spec_.width, spec_.height);
}
std::string FakeWindow::title() { std::lock_guard l(mu_); return spec_.title; }
// The window's own address serves as the handle while open, so two windows never share one; after
// close it is null.
void* FakeWindow::native_handle() { std::lock_guard l(mu_); return closed_ ? nullptr : this; }

#undef FAKE_FAIL

// Unknown labels give null.
WindowPtr FakeApp::window(const std::string& label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeApp::fake_window(const std::string& label) {
  std::lock_guard l(mu_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<WindowPtr> FakeApp::windows() {
  std::lock_guard l(mu_);
  return {windows_.begin(), windows_.end()};
}

// The injected failure is checked before the label check. Labels stay unique: a second window with
// the same label is refused and nothing is added.
Result<WindowPtr> FakeApp::create_window(WindowSpec spec) {
  std::lock_guard l(mu_);
  if (fail_create_) return ::varnock::fail("window could not be created");
  for (auto& w : windows_)
    if (w->label() == spec.label) return ::varnock::fail("a window labelled " + spec.label + " already exists");
  auto w = std::make_shared<FakeWindow>(this, std::move(spec));
  windows_.push_back(w);
  return WindowPtr(w);
}

Status FakeApp::set_menu(const MenuBarSpec& menu) {
  std::lock_guard l(mu_);
  if (fail_menu_) return ::varnock::fail(*fail_menu_);
  menu_ = menu;
  return {};
}

// Only the first code counts: exit(3) then exit(0) makes run() answer 3.
void FakeApp::exit(int code) {
  std::lock_guard l(mu_);
  if (!exit_code_) exit_code_ = code;
}

void FakeApp::remove_window(const std::string& label) {
  std::lock_guard l(mu_);
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [&](auto& w) { return w->label() == label; }),
                 windows_.end());
}

void FakeAppBuilder::on_second_instance(SecondInstanceHook hook) {
  registrations.push_back("second_instance");
  second_instance = std::move(hook);
}
// Registering a scheme twice replaces its hook but adds a second "scheme:<name>" entry to
// `registrations`.
void FakeAppBuilder::register_async_scheme(const std::string& scheme, SchemeHook hook) {
  registrations.push_back("scheme:" + scheme);
  schemes[scheme] = std::move(hook);
}
void FakeAppBuilder::on_window_focus(WindowFocusHook hook) {
  registrations.push_back("window_focus");
  window_focus = std::move(hook);
}
void FakeAppBuilder::on_page_load(PageLoadHook hook) {
  registrations.push_back("page_load");
  page_load = std::move(hook);
}
void FakeAppBuilder::invoke_handler(InvokeHook hook) {
  registrations.push_back("invoke");
  invoke = std::move(hook);
}
void FakeAppBuilder::on_menu_event(MenuHook hook) {
  registrations.push_back("menu");
  menu = std::move(hook);
}
void FakeAppBuilder::setup(SetupHook hook) {
  registrations.push_back("setup");
  setup_hook = std::move(hook);
}

// A failing build leaves `app` as it was, possibly null, which run() then dereferences.
Result<AppHandle> FakeAppBuilder::build(AppContext context) {
  if (fail_build) return ::varnock::fail(*fail_build);
  app = std::make_shared<FakeApp>();
  app->context = std::move(context);
  return AppHandle(app);
}

// A failing set-up hook answers 101 at once, and neither Ready nor Exit is delivered. Otherwise
// both events are always delivered and the exit code is read afterwards.
int FakeAppBuilder::run(RunEventHook on_event) {
  if (setup_hook) {
    Status s = setup_hook(app);
    if (!s) return 101;
  }
  for (RunEvent e : {RunEvent::Ready, RunEvent::Exit}) {
    delivered.push_back(e);
    if (on_event) on_event(app, e);
  }
  auto code = app->exit_code();
  return code ? *code : 0;
}

}  // namespace varnock::platform::fake
