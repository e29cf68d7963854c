#pragma once
// The desktop application framework over GTK 3 + WebKitGTK 4.1.
#include <memory>
#include <optional>
#include <string>

#include "platform/app_framework.h"

namespace varnock::platform::linux_impl {

std::unique_ptr<AppBuilder> make_gtk_app_builder();

// The fixed website-data folder for an application identifier: the identifier's folder inside
// $XDG_DATA_HOME, or inside ~/.local/share when that is unset or not absolute. Empty when neither
// folder is known.
std::string website_data_folder(const std::string& identifier, const char* xdg_data_home, const char* home);

// Why the webview could not keep the page's data in `data_dir`, with the way to mend it; none when
// it can. In a folder it cannot write, local storage forgets each value as soon as it is set, the
// indexed database does not open and the updater stops: running on would lose the organizer's
// settings without a word. Judged are the folder and the webview's own entries in it, by name:
// a fixed number of system calls, whatever the folder holds. Only a refusal counts; a test the
// system cannot answer is no reason to end the start.
std::optional<std::string> why_data_folder_is_unusable(const std::string& data_dir);

// The path of an address under the application scheme and host ("" for "scheme://host"), without
// query or fragment; none when the scheme or host differ.
std::optional<std::string> app_path_of(const std::string& uri, const std::string& scheme, const std::string& host);

}  // namespace varnock::platform::linux_impl
