#include "platform/linux/gtk_save_dialog.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/linux/main_thread.h"

namespace varnock::platform::linux_impl {
namespace {

// The owner handle came from another thread; use it only if it is still a live top-level window.
GtkWindow* live_owner(void* owner) {
  if (!owner) return nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = toplevels; l; l = l->next) {
    if (l->data == owner) found = GTK_WINDOW(l->data);
  }
  g_list_free(toplevels);
  return found;
}

// File names are matched case-insensitively, as the home platform's dialog does.
std::string case_insensitive_glob(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      out += c;
      continue;
    }
    const char lower = static_cast<char>(c | 0x20), upper = static_cast<char>(c & ~0x20);
    out += '[';
    out += lower;
    out += upper;
    out += ']';
  }
  return out;
}

// The dialogs running now, innermost last, and whether the application closes (main thread only).
std::vector<GtkDialog*> running_dialogs;
bool closing = false;

int run_modal(GtkDialog* dialog) {
  if (closing) return GTK_RESPONSE_DELETE_EVENT;
  running_dialogs.push_back(dialog);
  const int answer = gtk_dialog_run(dialog);
  running_dialogs.pop_back();
  return answer;
}

bool confirm_replace(GtkWindow* parent, const std::filesystem::path& path) {
  GtkWidget* ask = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                          "A file named \xE2\x80\x9C%s\xE2\x80\x9D already exists. Do you want to replace it?",
                                          path.filename().c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(ask), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT, nullptr);
  const int answer = run_modal(GTK_DIALOG(ask));
  gtk_widget_destroy(ask);
  return answer == GTK_RESPONSE_ACCEPT;
}

SaveDialogOutcome run_dialog(const SaveDialogRequest& request) {
  if (!gdk_display_get_default()) return SaveFailed{"The save dialog failed: no display is available."};
  GtkWindow* owner = live_owner(request.owner);
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save As", owner, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
  if (request.file_type) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.file_type->display_name.c_str());
    gtk_file_filter_add_pattern(filter, case_insensitive_glob(request.file_type->pattern).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the floating reference
  }

  SaveDialogOutcome outcome = SaveCancelled{};
  while (true) {
    if (run_modal(GTK_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT) break;
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    if (!chosen) {
      outcome = SaveFailed{"The save dialog failed: the chosen place is not a local file."};
      break;
    }
    std::filesystem::path path(chosen);
    g_free(chosen);
    if (request.default_extension && !path.has_extension()) {
      // The chooser confirmed the name as typed; the name with the extension is a different file.
      path += "." + *request.default_extension;
      std::error_code ec;
      if (std::filesystem::exists(path, ec) && !confirm_replace(GTK_WINDOW(dialog), path)) {
        if (closing) break;
        continue;
      }
    }
    outcome = std::move(path);
    break;
  }
  gtk_widget_destroy(dialog);
  return outcome;
}

class GtkSaveDialog : public SaveDialog {
 public:
  SaveDialogOutcome show(const SaveDialogRequest& request) override {
    SaveDialogOutcome outcome = SaveFailed{"The save dialog closed unexpectedly."};
    const bool ran = MainThread::call([&] { outcome = run_dialog(request); });
    if (!ran) return SaveFailed{"The save dialog failed: the application is closing."};
    return outcome;
  }
};

}  // namespace

void end_save_dialogs() {
  closing = true;
  if (running_dialogs.empty()) return;
  // The chooser asks its own questions (replace a file, an error) in loops of their own, as
  // dialogs it owns; those answer first, as cancelled, so that the chooser does not take the name.
  const auto owned_by_running = [](GtkWindow* w) {
    for (GtkWindow* up = gtk_window_get_transient_for(w); up; up = gtk_window_get_transient_for(up))
      if (std::find(running_dialogs.begin(), running_dialogs.end(), reinterpret_cast<GtkDialog*>(up)) != running_dialogs.end())
        return true;
    return false;
  };
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) g_object_ref(l->data);  // a response may destroy one
  for (GList* l = toplevels; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && owned_by_running(w))
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
  }
  g_list_free_full(toplevels, g_object_unref);
  for (auto it = running_dialogs.rbegin(); it != running_dialogs.rend(); ++it)
    gtk_dialog_response(*it, GTK_RESPONSE_DELETE_EVENT);
}

std::shared_ptr<SaveDialog> make_gtk_save_dialog() { return std::make_shared<GtkSaveDialog>(); }

}  // namespace varnock::platform::linux_impl
