#pragma once
// The webview's website-data folder: where it lies, making it, and whether the webview can keep the
// page's data in it.
#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"

namespace varnock::platform::linux_impl {

// The fixed website-data folder for an application identifier: the identifier's folder inside
// $XDG_DATA_HOME, or inside ~/.local/share when that is unset or not absolute. Empty when neither
// folder is known.
std::string website_data_folder(const std::string& identifier, const char* xdg_data_home, const char* home);

// At most this many entries below the webview's own stores are read by one check. A profile of this
// program holds about twenty (WebKitGTK 2.50, after local storage, session storage and two indexed
// databases: the local storage file with its -wal and -shm, each database in a folder of its own
// with three files, the storage manager's and media keys' salts and folders); fifty times that
// still costs a start no more than a thousand file lookups, where a store that grew without bound
// would cost seconds.
inline constexpr std::size_t kWebviewEntriesRead = 1024;

// Why the webview could not keep the page's data in `data_dir`, with the way to mend it; none when
// it can. In a folder it cannot write, local storage forgets each value as soon as it is set, the
// indexed database does not open and the updater stops: running on would lose the organizer's
// settings without a word. Judged are the folder, the webview's own entries in it by name, and what
// lies below those, up to kWebviewEntriesRead entries (what is not read then starts as it is);
// nothing else in the folder is read. Only a refusal counts; a test the system cannot answer is no
// reason to end the start.
std::optional<std::string> why_data_folder_is_unusable(const std::string& data_dir);

// The website-data folder of `identifier` for this user, made (0700) when missing, and judged as
// above; the failure is the sentence for the organizer, with the way back.
Result<std::string> make_website_data_folder(const std::string& identifier);

}  // namespace varnock::platform::linux_impl
