#pragma once
// Save As with the GTK file chooser, shown modally on the main thread for a caller on any other.
#include <memory>

#include "platform/save_dialog.h"

namespace varnock::platform::linux_impl {

std::shared_ptr<SaveDialog> make_gtk_save_dialog();

// On the main thread, when the application closes: withdraws every dialog that runs now (each
// answers as cancelled) and lets none start after. A dialog runs a loop of its own, which would
// otherwise hold the close back until someone answers it.
void end_save_dialogs();

}  // namespace varnock::platform::linux_impl
