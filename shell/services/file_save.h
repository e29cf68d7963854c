#pragma once
// Save As through the system dialog, and the safe write behind it.
#include <filesystem>
#include <string>
#include <variant>

namespace varnock::services {

struct SaveCancelled {};
struct SaveFailed {
  std::string text;
};
using SaveDialogOutcome = std::variant<std::filesystem::path, SaveCancelled, SaveFailed>;

// Shows the Save As dialog owned by `owner` (a native window handle, or null) with `default_name`;
// answers the chosen path, cancelled, or a failure text. Blocks the calling (non-main) thread.
SaveDialogOutcome save_with_dialog(void* owner, const std::string& default_name);

}  // namespace varnock::services
