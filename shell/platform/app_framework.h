#pragma once
// The desktop application framework seam: windows with a webview each, the application and private
// URL schemes, document-start scripts, navigation and new-window hooks, the page-command bridge,
// menus, run events and the single-instance guard. linux/ implements it over GTK 3 + WebKitGTK,
// fake/ records and answers in-process for tests. Nothing above this layer sees a toolkit type.
//
// Threading: hooks are called on the main (event-loop) thread. Every App and Window method may be
// called from any thread; calls from other threads are carried out on the main thread and awaited.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace varnock::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Theme { Light, Dark };

// Answer of the new-window hook.
enum class NewWindowAction {
  Deny,        // no window opens
  AllowOwn,    // the webview opens a window of its own
};

struct WindowFeatures {
  std::optional<int> width, height, x, y;
};

using NavigationHook = std::function<bool(const std::string& url)>;
using NewWindowHook = std::function<NewWindowAction(const std::string& url, const WindowFeatures&)>;

// What the framework needs to open one webview window.
// Members carry default initialisers so designated initialisers may leave any of them out.
struct WindowSpec {
  std::string label{};
  std::string url{};  // absolute address, usually under the application scheme
  std::string title{};
  int width = 800;
  int height = 600;
  std::optional<int> min_width{}, min_height{};
  bool center = true;
  bool resizable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool visible = true;
  bool focus = true;
  std::vector<std::string> init_scripts{};  // run in the top frame before the page's own scripts
  NavigationHook on_navigation{};           // empty: every navigation proceeds
  NewWindowHook on_new_window{};            // empty: the framework's default (no window)
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Address of the webview's current document.
  virtual std::string url() = 0;
  // Queues a script in the current top-level document; answers whether it could be queued.
  virtual Status eval(const std::string& script) = 0;
  // Runs `function_body` (a function body: it answers with `return`; a returned promise is awaited) in
  // the current top-level document and hands the answer, as JSON text ("null" for undefined), to
  // `done` on the main thread; the failure is the script's exception text. Does not wait.
  virtual void evaluate(const std::string& function_body,
                        std::function<void(Result<std::string>)> done) = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Status set_decorations(bool on) = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Status set_fullscreen(bool on) = 0;
  virtual Status set_theme(std::optional<Theme> theme) = 0;  // none: follow the system
  virtual Result<bool> is_minimized() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Status toggle_maximize() = 0;
  virtual Status start_dragging() = 0;
  virtual Status close() = 0;
  virtual Result<std::pair<int, int>> inner_size() = 0;
  virtual std::string title() = 0;
  // Opaque native handle usable as the owner of a dialog (a GtkWindow* on Linux); null when gone.
  virtual void* native_handle() = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// One item of an installed menu bar. Standard kinds carry the toolkit's own label and behaviour.
enum class MenuItemKind {
  Command, Separator, Quit, CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize
};

struct MenuItemSpec {
  MenuItemKind kind = MenuItemKind::Command;
  std::string id;     // Command only
  std::string label;  // Command only; "&" marks the mnemonic
  bool enabled = true;
  std::optional<std::string> shortcut;  // Command only, e.g. "CmdOrCtrl+Shift+S"
};

struct SubmenuSpec {
  std::string title;
  bool enabled = true;
  std::vector<MenuItemSpec> items;
};

struct MenuBarSpec {
  std::vector<SubmenuSpec> submenus;
};

struct SchemeRequest {
  std::string method;
  std::string uri;
  Headers headers;
  std::string body;
  std::string webview_label;  // label of the window whose webview sent the request
  std::string document_url;   // address of that webview's current document
};

struct SchemeResponse {
  int status = 200;
  Headers headers;  // in the order they are to be sent
  std::string body;
};

// One-shot: the first call delivers the answer, later calls are ignored. Callable from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;

struct CommandCall {
  std::string name;
  Json args;                  // the object of named arguments
  std::string window_label;
  std::string webview_label;
  std::string document_url;   // the calling document
};

// One-shot answer of a page command: a JSON value, or a failure text.
using CommandResponder = std::function<void(Result<Json, std::string>)>;

enum class PageLoadStage { Started, Finished };

enum class RunEvent { Ready, ExitRequested, Exit };

class App;
using AppHandle = std::shared_ptr<App>;

// The content served for an address under the application scheme.
struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  Headers headers;  // e.g. Content-Security-Policy for HTML documents
};

// Settings the framework takes from the compiled-in configuration when the application is built.
struct AppContext {
  std::string identifier;                     // single-instance key, website-data folder name
  std::vector<std::string> args;              // the process's arguments, handed over by a second start
  std::string app_scheme = "varnock-app";
  std::string app_host = "localhost";
  std::string default_icon_png;               // window icon bytes
  std::function<PageResponse(const std::string& path)> serve_page;
  // The command grants: answers an empty optional when allowed, or the refusal text. Unset: every
  // call is refused.
  std::function<std::optional<std::string>(const CommandCall&)> check_command;
  // Freeze Object.prototype in every document before the page's own scripts run.
  bool freeze_prototype = true;
};

// The two window commands the bridge answers itself (after the grant check), on the calling window.
inline constexpr const char* kStartDragCommand = "window.start_drag";
inline constexpr const char* kToggleMaximizeCommand = "window.toggle_maximize";

class App {
 public:
  virtual ~App() = default;
  virtual WindowPtr window(const std::string& label) = 0;
  virtual std::vector<WindowPtr> windows() = 0;
  virtual Result<WindowPtr> create_window(WindowSpec spec) = 0;
  virtual Status set_menu(const MenuBarSpec& menu) = 0;
  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  // Runs `fn` on the main thread and waits for it (runs at once when already there).
  virtual void run_on_main(std::function<void()> fn) = 0;
};

using SecondInstanceHook =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;
using SchemeHook = std::function<void(const AppHandle&, SchemeRequest, SchemeResponder)>;
using WindowFocusHook = std::function<void(const AppHandle&, const WindowPtr&, bool focused)>;
using PageLoadHook = std::function<void(const AppHandle&, const WindowPtr&, PageLoadStage, const std::string& url)>;
// Answers false when it does not know the command (the framework then answers "Command {name} not found").
using InvokeHook = std::function<bool(const AppHandle&, CommandCall, CommandResponder)>;
using MenuHook = std::function<void(const AppHandle&, const std::string& item_id)>;
using SetupHook = std::function<Status(const AppHandle&)>;
using RunEventHook = std::function<void(const AppHandle&, RunEvent)>;

// Records registrations in order, then builds and runs the application.
class AppBuilder {
 public:
  virtual ~AppBuilder() = default;
  virtual void on_second_instance(SecondInstanceHook hook) = 0;
  virtual void register_async_scheme(const std::string& scheme, SchemeHook hook) = 0;
  virtual void on_window_focus(WindowFocusHook hook) = 0;
  virtual void on_page_load(PageLoadHook hook) = 0;
  virtual void invoke_handler(InvokeHook hook) = 0;
  virtual void on_menu_event(MenuHook hook) = 0;
  virtual void setup(SetupHook hook) = 0;
  // Builds the application. In a second start the single-instance guard hands the arguments over and
  // ends the process with status 0 here.
  virtual Result<AppHandle> build(AppContext context) = 0;
  // Runs the event loop on the calling (main) thread; answers the exit code once the loop has ended.
  virtual int run(RunEventHook on_event) = 0;
};

// The process's default builder: the real framework once install_linux_platform() has run.
void set_default_app_builder(std::function<std::unique_ptr<AppBuilder>()> make);
// Null when none is installed.
std::unique_ptr<AppBuilder> default_app_builder();

}  // namespace varnock::platform
