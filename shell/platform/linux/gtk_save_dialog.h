#pragma once
// Save As with the GTK file chooser, shown modally on the main thread for a caller on any other.
#include <memory>

#include "platform/save_dialog.h"

namespace varnock::platform::linux_impl {

std::shared_ptr<SaveDialog> make_gtk_save_dialog();

}  // namespace varnock::platform::linux_impl
