#pragma once
// In-process application framework for tests: records registrations and calls, lets a test drive
// hooks and inject each failure a window operation can produce.
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "platform/app_framework.h"

namespace varnock::platform::fake {

class FakeApp;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeApp* app, WindowSpec spec);

  std::string label() const override { return spec_.label; }
  std::string url() override;
  Status eval(const std::string& script) override;
  // Records the script and answers at once with the value set by answer_evaluate (default "null").
  void evaluate(const std::string& script, std::function<void(Result<std::string>)> done) override;
  Result<bool> is_focused() override;
  Result<bool> is_decorated() override;
  Status set_decorations(bool on) override;
  Result<bool> is_fullscreen() override;
  Status set_fullscreen(bool on) override;
  Status set_theme(std::optional<Theme> theme) override;
  Result<bool> is_minimized() override;
  Status minimize() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<bool> is_maximized() override;
  Status toggle_maximize() override;
  Status start_dragging() override;
  Status close() override;
  Result<std::pair<int, int>> inner_size() override;
  std::string title() override;
  void* native_handle() override;

  // Test controls. A name in `failing` makes that operation fail with "<name> failed".
  void fail_op(const std::string& op) { std::lock_guard l(mu_); failing_.insert(op); }
  void set_url(std::string url) { std::lock_guard l(mu_); url_ = std::move(url); }
  void set_focused_state(bool f) { std::lock_guard l(mu_); focused_ = f; }
  void answer_evaluate(Result<std::string> r) { std::lock_guard l(mu_); evaluate_answer_ = std::move(r); }
  std::vector<std::string> scripts() const { std::lock_guard l(mu_); return scripts_; }
  std::vector<std::string> ops() const { std::lock_guard l(mu_); return ops_; }
  const WindowSpec& spec() const { return spec_; }
  std::optional<Theme> theme() const { std::lock_guard l(mu_); return theme_; }
  bool closed() const { std::lock_guard l(mu_); return closed_; }

 private:
  bool failing(const std::string& op);
  FakeApp* app_;
  WindowSpec spec_;
  mutable std::mutex mu_;
  std::set<std::string> failing_;
  std::vector<std::string> scripts_;
  std::vector<std::string> ops_;
  std::string url_;
  bool focused_ = false, decorated_ = true, fullscreen_ = false, minimized_ = false,
       maximized_ = false, closed_ = false;
  std::optional<Theme> theme_;
  Result<std::string> evaluate_answer_ = std::string("null");
};

class FakeApp : public App, public std::enable_shared_from_this<FakeApp> {
 public:
  WindowPtr window(const std::string& label) override;
  std::vector<WindowPtr> windows() override;
  Result<WindowPtr> create_window(WindowSpec spec) override;
  Status set_menu(const MenuBarSpec& menu) override;
  void exit(int code) override;
  void run_on_main(std::function<void()> fn) override { fn(); }

  // Test controls and records.
  void fail_create_window(bool f) { std::lock_guard l(mu_); fail_create_ = f; }
  void fail_set_menu(std::optional<std::string> text) { std::lock_guard l(mu_); fail_menu_ = std::move(text); }
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);
  std::optional<MenuBarSpec> menu() const { std::lock_guard l(mu_); return menu_; }
  std::optional<int> exit_code() const { std::lock_guard l(mu_); return exit_code_; }
  void remove_window(const std::string& label);

  AppContext context;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  bool fail_create_ = false;
  std::optional<std::string> fail_menu_;
  std::optional<MenuBarSpec> menu_;
  std::optional<int> exit_code_;
};

class FakeAppBuilder : public AppBuilder {
 public:
  void on_second_instance(SecondInstanceHook hook) override;
  void register_async_scheme(const std::string& scheme, SchemeHook hook) override;
  void on_window_focus(WindowFocusHook hook) override;
  void on_page_load(PageLoadHook hook) override;
  void invoke_handler(InvokeHook hook) override;
  void on_menu_event(MenuHook hook) override;
  void setup(SetupHook hook) override;
  Result<AppHandle> build(AppContext context) override;
  // Runs Ready (with the set-up hook first), then Exit; answers the code given to exit(), or 0.
  int run(RunEventHook on_event) override;

  // Registration names in the order they were made ("second_instance", "scheme:<name>", ...).
  std::vector<std::string> registrations;
  std::optional<std::string> fail_build;  // build() fails with this text
  std::vector<RunEvent> delivered;

  SecondInstanceHook second_instance;
  std::map<std::string, SchemeHook> schemes;
  WindowFocusHook window_focus;
  PageLoadHook page_load;
  InvokeHook invoke;
  MenuHook menu;
  SetupHook setup_hook;
  std::shared_ptr<FakeApp> app;
};

}  // namespace varnock::platform::fake
