/*
 * Pairs one top-level GTK window with a WebKit web view, with the view packed into a vertical box
 * that can also hold a menu bar. Most public methods reach GTK through on_main or on_main_status,
 * which run the work via MainThread::call. Those helpers answer kClosed once on_destroy has
 * cleared window_, and kEnded when the call did not run. Signal handlers report page loads, bridge
 * messages, focus and destruction to the WindowHost under the window's label. They also keep the
 * fullscreen, maximized and minimized flags in step with the window manager, which is what the is_
 * methods read.
 */
#include "platform/linux/gtk_window.h"

#include "platform/linux/main_thread.h"
#include "platform/linux/page_bridge_script.h"

namespace varnock::platform::linux_impl {
namespace {

// kClosed means this window was destroyed. kEnded means the main-thread call did not run at all.
constexpr const char* kClosed = "The window is closed.";
constexpr const char* kEnded = "The application has ended.";

// GTK and WebKit getters may return null, for example a view with no URI yet, and this turns that
// into "".
std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

// Every script runs at document start. The manager keeps its own reference, so the one from
// webkit_user_script_new is dropped at once.
void add_scripts(WebKitUserContentManager* content, const std::vector<std::string>& sources,
                 WebKitUserContentInjectedFrames frames) {
  for (const auto& source : sources) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                      nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
}

}  // namespace

// The content manager is built first because it is handed to the view at creation.
// all_frame_scripts is kept because on_create installs the same scripts in pop-up views.
GtkWebWindow::GtkWebWindow(WindowHost* host, WebKitWebContext* web_context, WindowSpec spec,
                           const std::vector<std::string>& top_frame_scripts,
                           const std::vector<std::string>& all_frame_scripts, GdkPixbuf* icon)
    : host_(host), label_(spec.label), spec_(std::move(spec)), all_frame_scripts_(all_frame_scripts) {
  content_ = webkit_user_content_manager_new();
  add_scripts(content_, top_frame_scripts, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  add_scripts(content_, all_frame_scripts_, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  // The null world name registers the handler in the default script world. The signal detail must
  // match kBridgeHandlerName for on_script_message to fire.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandlerName, nullptr);
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
                   G_CALLBACK(on_script_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // window.open without a user gesture reaches the "create" signal only with this on.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // No web inspector is offered in this view.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), spec_.width, spec_.height);
  // Size hints are set only when a minimum is given, and a missing dimension becomes 0.
  if (spec_.min_width || spec_.min_height) {
    GdkGeometry hints{};
    hints.min_width = spec_.min_width.value_or(0);
    hints.min_height = spec_.min_height.value_or(0);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec_.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), spec_.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), spec_.decorations);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), spec_.focus);
  if (icon) gtk_window_set_icon(GTK_WINDOW(window_), icon);

  // The view is packed at the end and fills the box, so a menu bar packed at the start by
  // install_menu sits above it.
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active_changed), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // fullscreen_ is set before the request so is_fullscreen is true before the window-state event
  // confirms it.
  if (spec_.fullscreen) {
    fullscreen_ = true;
    gtk_window_fullscreen(GTK_WINDOW(window_));
  }
}

// A window still open here belongs to an application whose loop has ended: WebKit cannot take a
// webview down without its loop, and the process is about to end, so its widgets are left alone.
GtkWebWindow::~GtkWebWindow() = default;

// load and the other unwrapped methods below check the pointers directly instead of going through
// on_main. After destroy they do nothing.
void GtkWebWindow::load(const std::string& url) {
  if (view_) webkit_web_view_load_uri(view_, url.c_str());
}

// For a hidden window, only the box's contents are made visible, so a later show of the window
// itself displays them.
void GtkWebWindow::show() {
  if (!window_) return;
  if (spec_.visible) {
    gtk_widget_show_all(window_);
    if (spec_.focus) gtk_window_present(GTK_WINDOW(window_));
  } else {
    gtk_widget_show_all(box_);
  }
}

// Takes ownership of menu_bar and one reference to accel_group. On a destroyed window both are
// released at once. Otherwise the previous bar is destroyed and the previous group is detached and
// released before the new ones go in.
void GtkWebWindow::install_menu(GtkWidget* menu_bar, GtkAccelGroup* accel_group) {
  if (!window_) {
    if (menu_bar) gtk_widget_destroy(menu_bar);
    if (accel_group) g_object_unref(accel_group);
    return;
  }
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  if (accel_group_) {
    gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_group_);
    g_object_unref(accel_group_);
  }
  menu_bar_ = menu_bar;
  accel_group_ = accel_group;
  if (accel_group_) gtk_window_add_accel_group(GTK_WINDOW(window_), accel_group_);
  if (menu_bar_) {
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menu_bar_);
  }
}

void GtkWebWindow::run_editing_command(const char* command) {
  if (view_) webkit_web_view_execute_editing_command(view_, command);
}

void GtkWebWindow::set_startup_id(const std::string& token) {
  if (window_) gtk_window_set_startup_id(GTK_WINDOW(window_), token.c_str());
}

// window_ is checked on the main thread, so fn only runs against a live window. out stays empty
// when the lambda did not run, and that also yields kEnded.
template <typename T>
Result<T> GtkWebWindow::on_main(std::function<Result<T>()> fn) {
  std::optional<Result<T>> out;
  bool ran = MainThread::call([&] {
    if (!window_) out.emplace(fail(kClosed));
    else out.emplace(fn());
  });
  if (!ran || !out) return fail(kEnded);
  return std::move(*out);
}

Status GtkWebWindow::on_main_status(std::function<Status()> fn) {
  std::optional<Status> out;
  bool ran = MainThread::call([&] {
    if (!window_) out.emplace(fail(kClosed));
    else out.emplace(fn());
  });
  if (!ran || !out) return fail(kEnded);
  return *out;
}

// Every failure, closed or ended, collapses to "" because this method has no error channel.
std::string GtkWebWindow::url() {
  auto r = on_main<std::string>([&]() -> Result<std::string> { return text_of(webkit_web_view_get_uri(view_)); });
  return r ? *r : std::string();
}

Status GtkWebWindow::eval(const std::string& script) {
  return on_main_status([&]() -> Status {
    // Fire and forget: nothing reports the script's result or its errors.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

namespace {
struct EvaluateJob {
  std::function<void(Result<std::string>)> done;
};

// Takes back ownership of the job passed as user data, so it is freed on every path. A value that
// has no JSON form yields null from jsc_value_to_json and is reported as "null".
void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvaluateJob> job(static_cast<EvaluateJob*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string text = error ? error->message : "The script failed.";
    if (error) g_error_free(error);
    if (job->done) job->done(fail(text));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  std::string out = json ? json : "null";
  g_free(json);
  g_object_unref(value);
  if (job->done) job->done(out);
}
}  // namespace

// The job is released to WebKit only once the call is issued. If the view is gone or the call did
// not run, the job is still held here and done gets kClosed or kEnded on the calling thread.
// script is passed as a function body, and its returned value comes back as JSON.
void GtkWebWindow::evaluate(const std::string& script, std::function<void(Result<std::string>)> done) {
  auto job = std::make_unique<EvaluateJob>(EvaluateJob{std::move(done)});
  auto* raw = job.get();
  bool ran = MainThread::call([&] {
    if (!view_) return;
    job.release();
    webkit_web_view_call_async_javascript_function(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_evaluated, raw);
  });
  if (job && job->done) job->done(fail(ran ? kClosed : kEnded));
}

Result<bool> GtkWebWindow::is_focused() {
  return on_main<bool>([&]() -> Result<bool> { return bool(gtk_window_is_active(GTK_WINDOW(window_))); });
}

Result<bool> GtkWebWindow::is_decorated() {
  return on_main<bool>([&]() -> Result<bool> { return bool(gtk_window_get_decorated(GTK_WINDOW(window_))); });
}

Status GtkWebWindow::set_decorations(bool on) {
  return on_main_status([&]() -> Status {
    gtk_window_set_decorated(GTK_WINDOW(window_), on);
    return {};
  });
}

Result<bool> GtkWebWindow::is_fullscreen() {
  // Reads the cached flag rather than asking GTK. on_window_state keeps it current.
  return on_main<bool>([&]() -> Result<bool> { return fullscreen_; });
}

Status GtkWebWindow::set_fullscreen(bool on) {
  return on_main_status([&]() -> Status {
    fullscreen_ = on;
    if (on) gtk_window_fullscreen(GTK_WINDOW(window_));
    else gtk_window_unfullscreen(GTK_WINDOW(window_));
    return {};
  });
}

// initial is read once, the first time any window calls this. Passing no theme afterwards restores
// that value for the whole process.
Status GtkWebWindow::set_theme(std::optional<Theme> theme) {
  return on_main_status([&]() -> Status {
    // GTK 3 keeps the dark preference per process: the last request decides for every window.
    static const gboolean initial = [] {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return dark;
    }();
    gboolean dark = theme ? (*theme == Theme::Dark) : initial;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    return {};
  });
}

Result<bool> GtkWebWindow::is_minimized() {
  return on_main<bool>([&]() -> Result<bool> { return minimized_; });
}

// The flag is set before GTK reports the change, and on_window_state corrects it if the window
// manager does otherwise.
Status GtkWebWindow::minimize() {
  return on_main_status([&]() -> Status {
    minimized_ = true;
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  });
}

Status GtkWebWindow::unminimize() {
  return on_main_status([&]() -> Status {
    minimized_ = false;
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  });
}

Status GtkWebWindow::set_focus() {
  return on_main_status([&]() -> Status {
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  });
}

Result<bool> GtkWebWindow::is_maximized() {
  return on_main<bool>([&]() -> Result<bool> { return maximized_; });
}

Status GtkWebWindow::toggle_maximize() {
  return on_main_status([&]() -> Status {
    // A fixed-size window refuses, and the cached flag is left as it was.
    if (!gtk_window_get_resizable(GTK_WINDOW(window_))) return fail("The window cannot be resized.");
    maximized_ = !maximized_;
    if (maximized_) gtk_window_maximize(GTK_WINDOW(window_));
    else gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
  });
}

// Starts a move as if button 1 were pressed at the pointer's current screen position, using the
// current event's time.
Status GtkWebWindow::start_dragging() {
  return on_main_status([&]() -> Status {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("No pointer is available to drag the window.");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
    return {};
  });
}

// Requests a close the way the title-bar button does. If the request is not stopped, destruction
// follows and on_destroy runs later.
Status GtkWebWindow::close() {
  return on_main_status([&]() -> Status {
    gtk_window_close(GTK_WINDOW(window_));
    return {};
  });
}

Result<std::pair<int, int>> GtkWebWindow::inner_size() {
  return on_main<std::pair<int, int>>([&]() -> Result<std::pair<int, int>> {
    gint w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return std::make_pair(int(w), int(h));
  });
}

std::string GtkWebWindow::title() {
  auto r = on_main<std::string>(
      [&]() -> Result<std::string> { return text_of(gtk_window_get_title(GTK_WINDOW(window_))); });
  return r ? *r : std::string();
}

// Returns null after destroy and also when the main-thread call did not run.
void* GtkWebWindow::native_handle() {
  void* handle = nullptr;
  MainThread::call([&] { handle = window_; });
  return handle;
}

// Only navigation actions are filtered. Returning FALSE leaves the decision to WebKit's default,
// while ignoring the request and returning TRUE blocks it.
gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self->spec_.on_navigation) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = text_of(webkit_uri_request_get_uri(request));
  if (self->spec_.on_navigation(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

namespace {
void show_when_ready(WebKitWebView* view, gpointer window) {
  (void)view;
  gtk_widget_show_all(GTK_WIDGET(window));
}
}  // namespace

// Returning null refuses the new window. WindowFeatures is passed empty, so the page's requested
// features are not used.
GtkWidget* GtkWebWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = text_of(webkit_uri_request_get_uri(request));
  NewWindowAction answer = self->spec_.on_new_window ? self->spec_.on_new_window(uri, WindowFeatures{})
                                                     : self->host_->default_new_window(uri);
  if (answer != NewWindowAction::AllowOwn) return nullptr;
  // A window of the webview's own: no bridge and no registry entry, so it can call no command.
  WebKitUserContentManager* plain = webkit_user_content_manager_new();
  add_scripts(plain, self->all_frame_scripts_, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  // related-view ties the new view to the opener's web process and context. The view holds the
  // content manager, so the local reference is dropped.
  GtkWidget* child = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view,
                                             "user-content-manager", plain, nullptr));
  g_object_unref(plain);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), child);
  // The pop-up stays hidden until WebKit signals ready-to-show, and its window is destroyed when
  // the page closes itself.
  g_signal_connect(child, "ready-to-show", G_CALLBACK(show_when_ready), window);
  g_signal_connect_swapped(child, "close", G_CALLBACK(gtk_widget_destroy), window);
  return child;
}

// Other load events, such as redirected or committed, are not reported.
void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED)
    self->host_->page_load_changed(self->label_, PageLoadStage::Started, text_of(webkit_web_view_get_uri(view)));
  else if (event == WEBKIT_LOAD_FINISHED)
    self->host_->page_load_changed(self->label_, PageLoadStage::Finished, text_of(webkit_web_view_get_uri(view)));
}

// A message that is not a string reaches the host as "". Returning TRUE leaves the reply to the
// host, which receives it here.
gboolean GtkWebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  std::string message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = text ? text : "";
    g_free(text);
  }
  self->host_->command_received(self->label_, message, reply);
  return TRUE;
}

void GtkWebWindow::on_active_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!self->window_) return;
  self->host_->window_focus_changed(self->label_, gtk_window_is_active(GTK_WINDOW(self->window_)));
}

// Returns FALSE so other handlers of the state event still run.
gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    self->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
    self->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
    self->minimized_ = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  return FALSE;
}

// Disconnects this object's handlers first so no later signal reaches it. Only the constructor's
// content manager reference and the accel group are released here. The box, menu bar and view are
// children of the destroyed window, so their pointers are just cleared, and the null window_ then
// makes every later call answer kClosed.
void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->content_) {
    g_signal_handlers_disconnect_by_data(self->content_, self);
    g_object_unref(self->content_);
    self->content_ = nullptr;
  }
  if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
  self->window_ = nullptr;
  self->box_ = nullptr;
  self->menu_bar_ = nullptr;
  self->view_ = nullptr;
  if (self->accel_group_) {
    g_object_unref(self->accel_group_);
    self->accel_group_ = nullptr;
  }
  // Last: the host may drop its reference to this window.
  WindowHost* host = self->host_;
  // host_ and label_ are copied to locals so nothing reads a member once window_destroyed may have
  // freed this object.
  std::string label = self->label_;
  host->window_destroyed(label);
}

}  // namespace varnock::platform::linux_impl
