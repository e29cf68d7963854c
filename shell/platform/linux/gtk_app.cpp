/*
 * Runs the application on GTK and WebKitGTK. A builder collects the hooks; its build claims the
 * single instance, opens the display and the main-thread queue, and then start makes the WebKit
 * context: website data folders, the app scheme and each private scheme (all marked secure and
 * CORS-enabled), the icon, the main loop and the termination signals. run posts set-up and the
 * Ready event into the loop, runs it, then reports Exit. Windows live in a registry guarded by
 * `mu_`. Scheme requests and page commands are wrapped in pending objects that answer at most
 * once, on the main thread, and give an error answer if they are dropped unanswered.
 */
#include "platform/linux/gtk_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "platform/credential_store.h"
#include "platform/linux/gtk_menu.h"
#include "platform/linux/gtk_save_dialog.h"
#include "platform/linux/gtk_window.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/page_bridge_script.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/website_data_folder.h"

namespace varnock::platform::linux_impl {

std::optional<std::string> app_path_of(const std::string& uri, const std::string& scheme, const std::string& host) {
  std::string prefix = scheme + "://" + host;
  if (uri.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = uri.substr(prefix.size());
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;  // other host
  std::size_t end = rest.find_first_of("?#");
  // With neither '?' nor '#', `end` is npos and substr keeps the whole rest.
  return rest.substr(0, end);
}

namespace {

// The read loop checks this before each chunk, so it bounds memory rather than fixing an exact
// length: a body may pass it by up to one buffer less a byte.
constexpr std::size_t kMaxSchemeBody = 16u * 1024 * 1024 + 1;  // routes refuse far smaller bodies

// The callbacks the builder collects and hands to GtkApp. Any of them may be empty, and each call
// site checks before calling. `schemes` is keyed by scheme name.
struct Hooks {
  SecondInstanceHook second_instance;
  std::map<std::string, SchemeHook> schemes;
  WindowFocusHook window_focus;
  PageLoadHook page_load;
  InvokeHook invoke;
  MenuHook menu;
  SetupHook setup;
};

// CR, LF and NUL would split or cut a header line; finish_scheme_request skips a header holding
// them rather than failing the answer.
bool header_safe(const std::string& s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// ASCII case-insensitive comparison, because HTTP header names match regardless of case.
bool iequals(const std::string& a, const char* b) { return g_ascii_strcasecmp(a.c_str(), b) == 0; }

// Main thread only.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, const Headers& headers,
                           const std::string& body) {
  // g_bytes_new copies the body, so the caller's string may go away as soon as this returns.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body.size()));
  // soup_status_get_phrase gives null for a code it does not know; an empty phrase is sent then.
  const char* phrase = soup_status_get_phrase(guint(status));
  webkit_uri_scheme_response_set_status(response, guint(status), phrase ? phrase : "");
  SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    // A header with an empty or unsafe name or value is dropped silently; the others are still
    // sent.
    if (name.empty() || !header_safe(name) || !header_safe(value)) continue;
    soup_message_headers_append(list, name.c_str(), value.c_str());
    // Once a header list is set the content type must travel in it too; set both.
    if (iequals(name, "Content-Type")) webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, list);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are dropped here, after the request has been finished with
  // the response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// One outstanding private-scheme request; answered once, on the main thread, from any thread.
class PendingSchemeRequest {
 public:
  // The extra reference keeps the request alive while a hook on another thread still holds this
  // object.
  explicit PendingSchemeRequest(WebKitURISchemeRequest* request) : request_(request) { g_object_ref(request_); }
  // When the last holder lets go unanswered, the page gets a 500 "No answer." The reference is
  // always dropped on the main thread, where WebKit objects are used.
  ~PendingSchemeRequest() {
    WebKitURISchemeRequest* request = request_;
    bool answered = answered_.exchange(true);
    auto finish = [request, answered] {
      if (!answered) finish_scheme_request(request, 500, {{"Content-Type", "text/plain"}}, "No answer.");
      g_object_unref(request);
    };
    if (MainThread::on_main()) finish();
    else MainThread::post(finish);  // dropped (and leaked) only when the loop has ended
  }
  // `self` is captured so the posted answer keeps this object alive until it has run; the
  // destructor then finds `answered_` set and only drops the reference. A second call returns
  // without effect.
  void answer(std::shared_ptr<PendingSchemeRequest> self, SchemeResponse response) {
    if (answered_.exchange(true)) return;
    auto finish = [self, response = std::move(response)] {
      finish_scheme_request(self->request_, response.status, response.headers, response.body);
    };
    if (MainThread::on_main()) finish();
    else MainThread::post(std::move(finish));
  }

 private:
  WebKitURISchemeRequest* request_;
  std::atomic<bool> answered_{false};
};

// One outstanding page command; answered once, on the main thread, from any thread.
class PendingReply {
 public:
  // Holds a reference to both the reply and the JavaScript context the answer value is made in,
  // until the answer has been sent.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js) : reply_(reply), js_(js) {
    webkit_script_message_reply_ref(reply_);
    g_object_ref(js_);
  }
  // Unanswered at destruction, the page's call fails with "The command was not answered."; both
  // references are dropped on the main thread.
  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* js = js_;
    bool answered = answered_.exchange(true);
    auto finish = [reply, js, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, "The command was not answered.");
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (MainThread::on_main()) finish();
    else MainThread::post(finish);
  }
  // The first call wins; a success travels as a JSON string and a failure as the error message.
  void answer(std::shared_ptr<PendingReply> self, Result<Json, std::string> result) {
    if (answered_.exchange(true)) return;
    auto finish = [self, result = std::move(result)] {
      if (result.ok()) {
        // The value travels as JSON text; the page's bridge parses it.
        std::string text = to_json_text(result.value());
        JSCValue* value = jsc_value_new_string(self->js_, text.c_str());
        webkit_script_message_reply_return_value(self->reply_, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(self->reply_, result.error().c_str());
      }
    };
    if (MainThread::on_main()) finish();
    else MainThread::post(std::move(finish));
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::atomic<bool> answered_{false};
};

class GtkApp;

// User data for one private scheme's WebKit handler, so the static callback learns both the
// application and which scheme it serves. `bindings_` owns each one through a unique_ptr, so the
// pointer handed to WebKit stays valid while the vector grows.
struct SchemeBinding {
  GtkApp* app;
  std::string scheme;
};

// Owns the WebKit context and the window registry. WebKit calls back through WindowHost, and the
// hooks receive this object as a shared pointer.
class GtkApp final : public App, public WindowHost, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(AppContext context, Hooks hooks) : context_(std::move(context)), hooks_(std::move(hooks)) {}
  ~GtkApp() override = default;

  Status start(const std::string& data_dir);
  int run(const RunEventHook& on_event);

  // App
  WindowPtr window(const std::string& label) override { return find(label); }
  // Copies under the lock, so callers iterate without holding `mu_`.
  std::vector<WindowPtr> windows() override {
    std::lock_guard l(mu_);
    return {windows_.begin(), windows_.end()};
  }
  Result<WindowPtr> create_window(WindowSpec spec) override;
  Status set_menu(const MenuBarSpec& menu) override;
  void exit(int code) override { request_exit(code); }
  void run_on_main(std::function<void()> fn) override { MainThread::call(std::move(fn)); }

  // WindowHost
  void window_destroyed(const std::string& label) override;
  void window_focus_changed(const std::string& label, bool focused) override;
  void page_load_changed(const std::string& label, PageLoadStage stage, const std::string& url) override;
  void command_received(const std::string& label, const std::string& message,
                        WebKitScriptMessageReply* reply) override;
  void menu_item_chosen(const std::string& label, const MenuItemSpec& item) override;
  // Every request a page makes for a new window is denied.
  NewWindowAction default_new_window(const std::string&) override { return NewWindowAction::Deny; }

  // The guard is kept until run ends, so the single-instance claim lasts as long as the loop.
  void keep_guard(std::unique_ptr<InstanceGuard> guard) { guard_ = std::move(guard); }
  // Called from the guard's handover callback with the later start's arguments and working folder.
  void second_instance(Handover handover) {
    // The token lets the window come forward where the desktop prevents focus stealing; the hook's
    // focus request then presents it.
    if (!handover.activation_token.empty())
      if (auto main = find("main")) main->set_startup_id(handover.activation_token);
    if (hooks_.second_instance)
      hooks_.second_instance(shared_from_this(), std::move(handover.args), std::move(handover.cwd));
  }

 private:
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data);
  static void on_private_scheme(WebKitURISchemeRequest* request, gpointer data);
  // Linear search under `mu_`, by label; null when no registered window has it.
  std::shared_ptr<GtkWebWindow> find(const std::string& label) {
    std::lock_guard l(mu_);
    for (auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }
  // The same search by webview pointer, used to tell which window a scheme request came from.
  std::shared_ptr<GtkWebWindow> find_view(WebKitWebView* view) {
    std::lock_guard l(mu_);
    for (auto& w : windows_)
      if (w->web_view() == view) return w;
    return nullptr;
  }
  void request_exit(int code);
  // The context the commands' answers are made in (main thread only), made by the first answer:
  // making one starts a JavaScript engine in this process, tens of milliseconds of the main thread
  // that the first page's load (which waits on this thread) need not pay.
  JSCContext* reply_context() {
    // Made on the first command's answer and kept for the rest of the run.
    if (!js_) js_ = jsc_context_new();
    return js_;
  }
  Result<GtkWidget*> build_menu_for(const MenuBarSpec& spec, const std::string& label, GtkAccelGroup* group);

  AppContext context_;
  Hooks hooks_;
  // The app scheme first, then each private scheme; the bridge script is given the whole list.
  std::vector<std::string> custom_schemes_;
  std::vector<std::unique_ptr<SchemeBinding>> bindings_;
  WebKitWebContext* web_context_ = nullptr;
  JSCContext* js_ = nullptr;
  // Stays null when there is no icon or it does not decode.
  GdkPixbuf* icon_ = nullptr;
  GMainLoop* loop_ = nullptr;
  RunEventHook on_event_;

  // Guards `windows_` and `menu_`, which other threads read through window(), windows() and
  // find().
  std::mutex mu_;
  std::vector<std::shared_ptr<GtkWebWindow>> windows_;
  // The last menu set, installed in each window created later.
  std::optional<MenuBarSpec> menu_;
  // Lets request_exit act once, whichever thread calls it first.
  std::atomic<bool> exiting_{false};
  std::atomic<int> exit_code_{0};
  // Set once the loop has ended, so windows closing afterwards do not request another exit.
  bool tearing_down_ = false;
  std::unique_ptr<InstanceGuard> guard_;
};

// Must run after gtk_init_check and MainThread::open; it makes the context every window is created
// in.
Status GtkApp::start(const std::string& data_dir) {
  const char* home = g_get_home_dir();
  std::string cache_dir = website_data_folder(context_.identifier, g_getenv("XDG_CACHE_HOME"), nullptr);
  // Without a cache folder from XDG_CACHE_HOME, falls back to ~/.cache/<identifier>, and only when
  // the home folder is an absolute path.
  if (cache_dir.empty() && home && home[0] == '/') cache_dir = std::string(home) + "/.cache/" + context_.identifier;
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // The app scheme is served synchronously by on_app_scheme; each hook scheme gets its own binding
  // and on_private_scheme.
  custom_schemes_.push_back(context_.app_scheme);
  webkit_web_context_register_uri_scheme(web_context_, context_.app_scheme.c_str(), on_app_scheme, this, nullptr);
  for (const auto& [scheme, hook] : hooks_.schemes) {
    bindings_.push_back(std::make_unique<SchemeBinding>(SchemeBinding{this, scheme}));
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_private_scheme, bindings_.back().get(),
                                           nullptr);
    custom_schemes_.push_back(scheme);
  }
  // Marked secure so their pages count as secure contexts, and CORS-enabled so pages may fetch
  // across these schemes.
  for (const auto& scheme : custom_schemes_) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  if (!context_.default_icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader) {
      bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(context_.default_icon_png.data()),
                                        context_.default_icon_png.size(), nullptr);
      // Close runs even after a failed write; a decoding failure only leaves `icon_` null and does
      // not fail start.
      ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
      if (ok && gdk_pixbuf_loader_get_pixbuf(loader)) icon_ = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
      g_object_unref(loader);
    }
  }
  // Created here so signal handlers and request_exit have a loop to quit.
  loop_ = g_main_loop_new(nullptr, FALSE);
  // A termination request closes the application the ordinary way, so the exit event still runs.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, [](gpointer data) -> gboolean {
      static_cast<GtkApp*>(data)->request_exit(0);
      return G_SOURCE_CONTINUE;
    }, this);
  return {};
}

// The set-up hook and the Ready event are posted before the loop runs, so they run inside it. A
// failed set-up quits the loop, skips Exit, and makes run return 101.
int GtkApp::run(const RunEventHook& on_event) {
  on_event_ = on_event;
  bool setup_failed = false;
  auto self = shared_from_this();
  // Captured by reference: the lambda runs inside g_main_loop_run below, while `setup_failed`
  // still exists.
  MainThread::post([&, self] {
    if (hooks_.setup) {
      Status s = hooks_.setup(self);
      if (!s) {
        std::fprintf(stderr, "Varnock set-up failed: %s\n", s.error().c_str());
        setup_failed = true;
        g_main_loop_quit(loop_);
        return;
      }
    }
    if (on_event_) on_event_(self, RunEvent::Ready);
  });
  g_main_loop_run(loop_);
  if (!setup_failed && on_event_) on_event_(self, RunEvent::Exit);
  MainThread::close();
  // The process ends without destroying the application (see below): the claim, and the socket a
  // later start would otherwise find, go now.
  guard_.reset();
  // The windows stay as they are: WebKit cannot tear a webview down without its loop, and the
  // process ends right after this. Handles still held elsewhere now answer "The application has ended."
  tearing_down_ = true;
  return setup_failed ? 101 : exit_code_.load();
}

// Callable from any thread: signals, the Quit item, exit() and the last window closing. The first
// call's code wins; after exit(3), a Quit click still leaves the code at 3. The posted work tells
// the hook, ends open save dialogs, closes the credential store, then quits the loop.
void GtkApp::request_exit(int code) {
  if (exiting_.exchange(true)) return;
  exit_code_ = code;
  auto self = shared_from_this();
  MainThread::post([self] {
    if (self->on_event_) self->on_event_(self, RunEvent::ExitRequested);
    end_save_dialogs();
    // The keyring's questions are another program's windows: they would outlive this process.
    if (auto store = credential_store()) store->close();
    g_main_loop_quit(self->loop_);
  });
}

// Runs on the main thread through MainThread::call; a call that did not run, or left no result, is
// reported as the application having ended.
Result<WindowPtr> GtkApp::create_window(WindowSpec spec) {
  std::optional<Result<WindowPtr>> out;
  bool ran = MainThread::call([&] {
    // Labels are the registry's keys, so an empty or duplicate label is refused before anything is
    // built.
    if (spec.label.empty()) {
      out.emplace(fail("A window needs a label."));
      return;
    }
    if (find(spec.label)) {
      out.emplace(fail("A window labelled " + spec.label + " already exists."));
      return;
    }
    // The bridge and the page's own scripts (the shell description) belong to the top frame only;
    // the prototype is frozen in every document, framed ones included.
    // Both reach only documents at the application's origin, whatever way another page got into the
    // window; an empty document (a display window opened without an address) keeps the description
    // but calls nothing.
    std::vector<std::string> scripts{
        for_app_documents(bridge_script(custom_schemes_), context_.app_scheme, context_.app_host, false)};
    for (const auto& script : spec.init_scripts)
      scripts.push_back(for_app_documents(script, context_.app_scheme, context_.app_host, true));
    std::vector<std::string> all_frames;
    if (context_.freeze_prototype) all_frames.push_back(freeze_prototype_script());
    std::string url = spec.url;
    // Copied before `spec` is moved into the window, which still needs them afterwards.
    std::string label = spec.label;
    auto window = std::make_shared<GtkWebWindow>(this, web_context_, std::move(spec), scripts, all_frames, icon_);
    {
      // Registered before load, so page-load events raised during loading find the window by
      // label.
      std::lock_guard l(mu_);
      windows_.push_back(window);
    }
    std::optional<MenuBarSpec> menu;
    {
      std::lock_guard l(mu_);
      menu = menu_;
    }
    // A menu with no submenus installs nothing; a bar that fails to build leaves this window
    // without a menu, and creation still succeeds.
    if (menu && !menu->submenus.empty()) {
      GtkAccelGroup* group = gtk_accel_group_new();
      auto bar = build_menu_for(*menu, label, group);
      if (bar) window->install_menu(*bar, group);
      else g_object_unref(group);
    }
    window->load(url);
    window->show();
    out.emplace(WindowPtr(window));
  });
  if (!ran || !out) return fail("The application has ended.");
  return std::move(*out);
}

// The weak pointer keeps menus from holding the application alive; `label` ties each chosen item
// to this window.
Result<GtkWidget*> GtkApp::build_menu_for(const MenuBarSpec& spec, const std::string& label, GtkAccelGroup* group) {
  std::weak_ptr<GtkApp> weak = weak_from_this();
  return build_menu_bar(spec, group, [weak, label](const MenuItemSpec& item) {
    if (auto self = weak.lock()) self->menu_item_chosen(label, item);
  });
}

// Builds one bar per window before installing any, so a failure leaves every window's menu and
// `menu_` as they were. Example: with three windows and the third bar failing, the first two bars
// are destroyed and nothing changes. An empty submenu list removes every window's menu.
Status GtkApp::set_menu(const MenuBarSpec& menu) {
  std::optional<Status> out;
  bool ran = MainThread::call([&] {
    std::vector<std::shared_ptr<GtkWebWindow>> targets;
    {
      std::lock_guard l(mu_);
      targets = windows_;
    }
    std::vector<std::pair<GtkWidget*, GtkAccelGroup*>> built;
    if (!menu.submenus.empty()) {
      for (auto& w : targets) {
        GtkAccelGroup* group = gtk_accel_group_new();
        auto bar = build_menu_for(menu, w->label(), group);
        if (!bar) {
          g_object_unref(group);
          for (auto& [b, g] : built) {
            // The bar was never placed in a window, so its floating reference is sunk before it is
            // destroyed and released.
            g_object_ref_sink(b);
            gtk_widget_destroy(b);
            g_object_unref(b);
            g_object_unref(g);
          }
          out.emplace(fail(bar.error()));
          return;
        }
        built.emplace_back(*bar, group);
      }
    }
    // `built` holds one bar per target, in the same order, so index i belongs to targets[i].
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (built.empty()) targets[i]->install_menu(nullptr, nullptr);
      else targets[i]->install_menu(built[i].first, built[i].second);
    }
    {
      std::lock_guard l(mu_);
      // Stored only after a successful install, so windows created later get the menu now shown.
      menu_ = menu;
    }
    out.emplace();
  });
  if (!ran || !out) return fail("The application has ended.");
  return *out;
}

// The window is taken out of the registry under the lock; when none remain and the loop is still
// running, the application exits with code 0.
void GtkApp::window_destroyed(const std::string& label) {
  std::shared_ptr<GtkWebWindow> gone;
  bool empty = false;
  {
    std::lock_guard l(mu_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if ((*it)->label() == label) {
        gone = *it;
        windows_.erase(it);
        break;
      }
    }
    empty = windows_.empty();
  }
  if (empty && !tearing_down_) request_exit(0);
  // `gone` may be the last reference; it is released after the registry lock.
}

// Forwarded only while the window is still registered and a hook is set; the same holds for page
// loads.
void GtkApp::window_focus_changed(const std::string& label, bool focused) {
  auto w = find(label);
  if (w && hooks_.window_focus) hooks_.window_focus(shared_from_this(), w, focused);
}

void GtkApp::page_load_changed(const std::string& label, PageLoadStage stage, const std::string& url) {
  auto w = find(label);
  if (w && hooks_.page_load) hooks_.page_load(shared_from_this(), w, stage, url);
}

// The pending reply is made first, so every path below answers; a hook that keeps no copy of
// `answer` lets the destructor send the error. The message must be a JSON object with a string
// "name"; "args" defaults to an empty object, so {"name":"x"} gives args {}. Without check_command
// every command is refused.
void GtkApp::command_received(const std::string& label, const std::string& message,
                              WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, reply_context());
  auto answer = [pending](Result<Json, std::string> r) { pending->answer(pending, std::move(r)); };
  auto window = find(label);
  if (!window) return answer(fail("The window is closed."));
  std::optional<Json> parsed = parse_json_strict(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string())
    return answer(fail("The command could not be read."));
  CommandCall call;
  call.name = (*parsed)["name"].get<std::string>();
  call.args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
  call.window_label = label;
  call.webview_label = label;
  // Empty when the window has no view or the view has no address yet.
  call.document_url = window->web_view() ? std::string(webkit_web_view_get_uri(window->web_view()) ?: "") : "";
  std::optional<std::string> refusal =
      context_.check_command ? context_.check_command(call)
                             : std::optional<std::string>("Command " + call.name + " not allowed by ACL");
  if (refusal) return answer(fail(*refusal));
  // Dragging and maximizing are done here, without the invoke hook, and answer null.
  if (call.name == kStartDragCommand || call.name == kToggleMaximizeCommand) {
    Status s = call.name == kStartDragCommand ? window->start_dragging() : window->toggle_maximize();
    if (!s) return answer(fail(s.error()));
    return answer(Json(nullptr));
  }
  // Copied because `call` is moved into the hook but the name is still needed for "not found".
  std::string name = call.name;
  bool handled = hooks_.invoke && hooks_.invoke(shared_from_this(), std::move(call), answer);
  if (!handled) answer(fail("Command " + name + " not found"));
}

// `w` is null once the window has closed; the window actions then do nothing, while Command and
// Quit need no window.
void GtkApp::menu_item_chosen(const std::string& label, const MenuItemSpec& item) {
  auto w = find(label);
  switch (item.kind) {
    case MenuItemKind::Command:
      if (hooks_.menu) hooks_.menu(shared_from_this(), item.id);
      break;
    case MenuItemKind::Quit: request_exit(0); break;
    case MenuItemKind::CloseWindow: if (w) (void)w->close(); break;
    case MenuItemKind::Minimize: if (w) (void)w->minimize(); break;
    case MenuItemKind::Undo: if (w) w->run_editing_command(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuItemKind::Redo: if (w) w->run_editing_command(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuItemKind::Cut: if (w) w->run_editing_command(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuItemKind::Copy: if (w) w->run_editing_command(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuItemKind::Paste: if (w) w->run_editing_command(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuItemKind::SelectAll: if (w) w->run_editing_command(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuItemKind::Separator: break;
  }
}

// Answered synchronously: 404 for an address outside the application's origin or when no page
// server is set.
void GtkApp::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request) ?: "";
  auto path = app_path_of(uri, self->context_.app_scheme, self->context_.app_host);
  if (!path || !self->context_.serve_page) {
    finish_scheme_request(request, 404, {{"Content-Type", "text/plain"}}, "Not found");
    return;
  }
  PageResponse page = self->context_.serve_page(*path);
  Headers headers = page.headers;
  bool has_type = false;
  for (const auto& [name, value] : headers) has_type = has_type || iequals(name, "Content-Type");
  // The page's content type is added, first in the list, only when no header already names
  // Content-Type.
  if (!has_type && !page.content_type.empty()) headers.insert(headers.begin(), {"Content-Type", page.content_type});
  finish_scheme_request(request, page.status, headers, page.body);
}

// Serves only requests from a registered window's webview, collecting method (GET when absent),
// headers and body before handing them to the scheme's hook. Without a hook, returning drops
// `pending`, whose destructor sends 500.
void GtkApp::on_private_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  GtkApp* self = binding->app;
  auto window = self->find_view(webkit_uri_scheme_request_get_web_view(request));
  if (!window) {
    // Served to the application's own windows only.
    finish_scheme_request(request, 403, {{"Content-Type", "text/plain"}}, "Forbidden");
    return;
  }
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request) ?: "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char *name = nullptr, *value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[16384];
    // Example: a 20 MiB body stops at 1025 chunks, 16793600 bytes, since after 1024 chunks the
    // size 16777216 is still below the cap.
    while (req.body.size() < kMaxSchemeBody) {
      gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
      // Zero is end of stream; a negative result is a read error, and whatever was read so far is
      // still passed on.
      if (n <= 0) break;
      req.body.append(buffer, std::size_t(n));
    }
    g_object_unref(body);
  }
  req.webview_label = window->label();
  req.document_url = webkit_web_view_get_uri(window->web_view()) ?: "";
  auto pending = std::make_shared<PendingSchemeRequest>(request);
  // The page's origin reads the answer only with an allow-origin header naming it.
  std::string origin = self->context_.app_scheme + "://" + self->context_.app_host;
  // The responder may be called from any thread; the allow-origin header for the app origin is
  // added unless the hook set its own.
  SchemeResponder respond = [pending, origin](SchemeResponse response) {
    bool has_origin = false;
    for (const auto& [name, value] : response.headers)
      has_origin = has_origin || iequals(name, "Access-Control-Allow-Origin");
    if (!has_origin) response.headers.emplace_back("Access-Control-Allow-Origin", origin);
    pending->answer(pending, std::move(response));
  };
  auto it = self->hooks_.schemes.find(binding->scheme);
  if (it == self->hooks_.schemes.end() || !it->second) return;  // answered 500 when `pending` goes
  it->second(self->shared_from_this(), std::move(req), std::move(respond));
}

// Collects hooks until build, which may succeed once; run then drives the built application.
class GtkAppBuilder final : public AppBuilder {
 public:
  void on_second_instance(SecondInstanceHook hook) override { hooks_.second_instance = std::move(hook); }
  void register_async_scheme(const std::string& scheme, SchemeHook hook) override {
    hooks_.schemes[scheme] = std::move(hook);
  }
  void on_window_focus(WindowFocusHook hook) override { hooks_.window_focus = std::move(hook); }
  void on_page_load(PageLoadHook hook) override { hooks_.page_load = std::move(hook); }
  void invoke_handler(InvokeHook hook) override { hooks_.invoke = std::move(hook); }
  void on_menu_event(MenuHook hook) override { hooks_.menu = std::move(hook); }
  void setup(SetupHook hook) override { hooks_.setup = std::move(hook); }

  // Order matters: the data folder, then the single-instance claim, then the display. A second
  // start therefore hands over and ends before opening the display.
  Result<AppHandle> build(AppContext context) override {
    if (app_) return fail("The application is already built.");
    std::string identifier = context.identifier;
    std::vector<std::string> args = context.args;
    auto app = std::make_shared<GtkApp>(std::move(context), std::move(hooks_));
    // The guard comes first, in the data folder that every start of this user derives alike: a
    // second start hands over and ends before it touches the display.
    auto data_dir = make_website_data_folder(identifier);
    if (!data_dir) return fail(data_dir.error());
    std::string cwd;
    if (char* here = ::getcwd(nullptr, 0)) {
      cwd = here;
      std::free(here);
    }
    std::weak_ptr<GtkApp> weak = app;
    // Weak, so a pending handover does not keep the application alive.
    InstanceClaim claim = claim_single_instance(identifier, args, cwd, [weak](Handover handover) {
      if (auto strong = weak.lock()) strong->second_instance(std::move(handover));
    }, *data_dir);
    if (claim.role == InstanceRole::Second) {
      // Whoever started us (a script, a link handler) learns that the window it expects is the
      // running one's; a start that reached nobody is a failure, never a silent success.
      if (!claim.handed_over) return fail(claim.error + ".");
      std::fprintf(stderr, "%s\n", kHandedOverLine);
      // _exit skips stdio flushing and exit handlers, so both streams are flushed by hand first.
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    }
    // Without the guard the application still starts, warning on the standard error stream.
    if (claim.role == InstanceRole::Unguarded)
      std::fprintf(stderr, "Varnock runs without its single-instance guard: %s\n", claim.error.c_str());
    app->keep_guard(std::move(claim.guard));
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    MainThread::open();
    Status started = app->start(*data_dir);
    if (!started) {
      // The main-thread queue opened above is closed again when start fails.
      MainThread::close();
      return fail(started.error());
    }
    // Kept only after a full success, so run works only on a built application.
    app_ = app;
    return AppHandle(app);
  }

  int run(RunEventHook on_event) override {
    // Without a built application run gives 101, the same status as a failed set-up.
    if (!app_) return 101;
    return app_->run(on_event);
  }

 private:
  Hooks hooks_;
  std::shared_ptr<GtkApp> app_;
};

}  // namespace

// The entry point that hands out the GTK builder behind the AppBuilder interface.
std::unique_ptr<AppBuilder> make_gtk_app_builder() { return std::make_unique<GtkAppBuilder>(); }

}  // namespace varnock::platform::linux_impl
