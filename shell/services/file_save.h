#pragma once
// Save As through the system dialog, and the safe write behind it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/save_dialog.h"

namespace varnock::services {

using platform::SaveCancelled;
using platform::SaveDialogOutcome;
using platform::SaveFailed;

// Shows the Save As dialog owned by `owner` (a native window handle, or null) with `default_name`;
// the file type and default extension follow the name's extension. Answers the chosen path,
// cancelled, or a failure text. Blocks the calling thread, which must not be the event-loop thread.
SaveDialogOutcome save_with_dialog(void* owner, const std::string& default_name);

// 1 to 8 ASCII letters or digits.
bool is_valid_extension(std::string_view ext);

// The dialog request `save_with_dialog` makes for a default name: one file type and the default
// extension when the name's extension is valid, neither otherwise.
platform::SaveDialogRequest save_dialog_request(void* owner, const std::string& default_name);

// Replaces `path` with `bytes` so that the old file survives any failure: the bytes go to a
// temporary file in the same folder, which is flushed and renamed over the target. On failure the
// temporary file is removed and the error is the description of what failed (no prefix).
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

}  // namespace varnock::services
