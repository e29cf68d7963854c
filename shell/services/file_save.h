#pragma once
// Save As through the system dialog, and the safe write behind it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_replace.h"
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

// The chosen file is replaced as base/file_replace does it: atomically, through a link the kernel's
// protection of shared sticky folders would follow, keeping its mode, and refused when the user may
// not write it.
using varnock::write_file_replacing;

}  // namespace varnock::services
