/*
 * Builds the Save As request from a default name and shows it through the installed platform
 * dialog, turning a missing dialog or anything it throws into a SaveFailed text.
 */
#include "services/file_save.h"

namespace varnock::services {

bool is_valid_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 8) return false;
  for (unsigned char c : ext) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

platform::SaveDialogRequest save_dialog_request(void* owner, const std::string& default_name) {
  platform::SaveDialogRequest request;
  request.owner = owner;
  request.default_name = default_name;
  // The last dot decides: "data.tar.gz" gives "gz", while "notes" or "notes.c++" gets no file type
  // and no default extension.
  const auto dot = default_name.rfind('.');
  if (dot != std::string::npos) {
    const std::string ext = default_name.substr(dot + 1);
    if (is_valid_extension(ext)) {
      std::string upper = ext;
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      // Example: "data.csv" gives the type "CSV file (*.csv)" with pattern "*.csv" and default
      // extension "csv".
      request.file_type = platform::SaveFileType{upper + " file (*." + ext + ")", "*." + ext};
      request.default_extension = ext;
    }
  }
  return request;
}

SaveDialogOutcome save_with_dialog(void* owner, const std::string& default_name) {
  auto dialog = platform::save_dialog();
  if (!dialog) return SaveFailed{"The save dialog failed: no save dialog is available."};
  try {
    return dialog->show(save_dialog_request(owner, default_name));
  } catch (...) {
    return SaveFailed{"The save dialog closed unexpectedly."};
  }
}

}  // namespace varnock::services
