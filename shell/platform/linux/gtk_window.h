#pragma once
// One top-level GTK window holding one WebKit webview (and the menu bar, once a menu is installed).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>

#include "platform/app_framework.h"

namespace varnock::platform::linux_impl {

// What a window needs of the application; every call arrives on the main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void window_destroyed(const std::string& label) = 0;
  virtual void window_focus_changed(const std::string& label, bool focused) = 0;
  virtual void page_load_changed(const std::string& label, PageLoadStage stage, const std::string& url) = 0;
  // A page call through the bridge; `reply` is referenced by the host until it has answered.
  virtual void command_received(const std::string& label, const std::string& message,
                                WebKitScriptMessageReply* reply) = 0;
  virtual void menu_item_chosen(const std::string& label, const MenuItemSpec& item) = 0;
  // The new-window request of a window without its own hook: the framework's default.
  virtual NewWindowAction default_new_window(const std::string& url) = 0;
};

class GtkWebWindow : public Window {
 public:
  // Builds the widgets; call on the main thread. At document start `top_frame_scripts` run in the
  // top frame, `all_frame_scripts` in every frame (windows the page opens of its own included).
  GtkWebWindow(WindowHost* host, WebKitWebContext* web_context, WindowSpec spec,
               const std::vector<std::string>& top_frame_scripts, const std::vector<std::string>& all_frame_scripts,
               GdkPixbuf* icon);
  ~GtkWebWindow() override;

  std::string label() const override { return label_; }
  std::string url() override;
  Status eval(const std::string& script) override;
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

  // Main thread only.
  void load(const std::string& url);
  void show();
  // Replaces the menu bar (null removes it); takes ownership of the widget and the group.
  void install_menu(GtkWidget* menu_bar, GtkAccelGroup* accel_group);
  void run_editing_command(const char* command);
  // The activation token of a later start, used by the next request to present the window.
  void set_startup_id(const std::string& token);
  WebKitWebView* web_view() const { return view_; }
  bool alive() const { return window_ != nullptr; }

 private:
  // Runs `fn` on the main thread with the window still alive; fails otherwise.
  template <typename T>
  Result<T> on_main(std::function<Result<T>()> fn);
  Status on_main_status(std::function<Status()> fn);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static void on_active_changed(GObject*, GParamSpec*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);

  WindowHost* host_;
  const std::string label_;
  WindowSpec spec_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::vector<std::string> all_frame_scripts_;
  // Requested states: GTK applies full screen, maximize and minimize asynchronously (and a window
  // manager may ignore them), so a query right after a request answers what was asked.
  bool fullscreen_ = false, maximized_ = false, minimized_ = false;
};

}  // namespace varnock::platform::linux_impl
