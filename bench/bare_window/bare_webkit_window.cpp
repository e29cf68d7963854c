/* The floor the shell's start is measured against: one GTK 3 window with one WebKitGTK view, nothing
 * else. It serves the page files of the folder argv[1] on the shell's page scheme (the page's absolute
 * paths and module scripts need an origin of their own), loads the shell's first page and, on the
 * first finished load, runs the function body argv[2] in the page (the shell's start-up probe, so
 * both are timed alike) and writes its answer to the file $VARNOCK_LOADED_MARKER (a temporary file
 * renamed into place), as the shell's probe does.
 * SIGTERM ends it with status 0. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* page_folder;
static const char* marker;
static const char* probe;
static gboolean probed;

static const char* content_type(const char* path) {
  static const struct {
    const char* suffix;
    const char* type;
  } types[] = {{".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
               {".json", "application/json"}, {".png", "image/png"}, {".svg", "image/svg+xml"}};
  for (size_t i = 0; i < G_N_ELEMENTS(types); ++i)
    if (g_str_has_suffix(path, types[i].suffix)) return types[i].type;
  return "text/html";
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* contents = NULL;
  gsize length = 0;
  gchar* file = NULL;
  if (path && !strstr(path, "..")) file = g_build_filename(page_folder, path, NULL);
  if (!file || !g_file_get_contents(file, &contents, &length, NULL)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, content_type(path));
  g_object_unref(stream);
  g_free(file);
}

static void write_marker(const char* text) {
  gchar* tmp = g_strconcat(marker, ".tmp", NULL);
  FILE* out = fopen(tmp, "wb");
  if (out) {
    gboolean ok = fputs(text, out) >= 0 && fputc('\n', out) != EOF;
    ok = fclose(out) == 0 && ok;
    if (ok) rename(tmp, marker);
  }
  g_free(tmp);
}

static void probed_page(GObject* view, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    gchar* json = jsc_value_to_json(value, 0);
    gchar* text = g_strdup_printf("{\"page\":%s}", json ? json : "null");
    write_marker(text);
    g_free(text);
    g_free(json);
    g_object_unref(value);
  } else {
    write_marker("{\"error\":\"the probe failed\"}");
    g_error_free(error);
  }
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || probed || !marker) return;
  probed = TRUE;
  webkit_web_view_call_async_javascript_function(
      view, probe, -1, NULL, NULL, NULL, NULL, probed_page, NULL);
}

static gboolean on_term(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PAGE_FOLDER PROBE_FUNCTION_BODY\n", argv[0]);
    return 2;
  }
  page_folder = argv[1];
  probe = argv[2];
  marker = g_getenv("VARNOCK_LOADED_MARKER");
  if (marker && !*marker) marker = NULL;
  if (!gtk_init_check(NULL, NULL)) {
    fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "varnock-app", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "varnock-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "varnock-app");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_unix_signal_add(SIGTERM, on_term, NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "varnock-app://localhost/index.html");
  gtk_main();
  return 0;
}
