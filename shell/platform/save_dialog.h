#pragma once
// The Save As seam: one modal dialog that asks where to save a file.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace varnock::platform {

struct SaveCancelled {};
struct SaveFailed {
  std::string text;  // one sentence for the organizer
};
using SaveDialogOutcome = std::variant<std::filesystem::path, SaveCancelled, SaveFailed>;

struct SaveFileType {
  std::string display_name;  // e.g. "CSV file (*.csv)"
  std::string pattern;       // e.g. "*.csv"
};

struct SaveDialogRequest {
  void* owner = nullptr;  // native handle of the owning window, or null
  std::string default_name;
  std::optional<SaveFileType> file_type;
  // Added to a chosen name that has no extension of its own.
  std::optional<std::string> default_extension;
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // Blocks the calling thread (never the event-loop thread) until the organizer has answered.
  // Overwriting an existing file is confirmed inside the dialog.
  virtual SaveDialogOutcome show(const SaveDialogRequest& request) = 0;
};

std::shared_ptr<SaveDialog> save_dialog();
void set_save_dialog(std::shared_ptr<SaveDialog> dialog);

}  // namespace varnock::platform
