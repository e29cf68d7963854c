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

// At most this many entries below the webview's own stores are read by one check. A season of
// heavy use (15,000 indexed-database records with blobs, each blob a file of its own, and thousands
// of local storage values) makes about 15,000 entries there, which the check reads cold (after a
// reboot) in 0.12 to 0.27 s; the limit leaves room for more than six such seasons, so on a real
// profile it never decides between a refusal and a silent loss, and it still bounds what a store
// grown without end costs a start (1.0 to 1.6 s cold at the limit). Past it the start goes on and
// says so.
inline constexpr std::size_t kWebviewEntriesRead = 100000;

struct DataFolderCheck {
  std::optional<std::string> refusal;  // why the webview could not keep the page's data, with the way back
  bool complete = true;                // false when the stores held more than kWebviewEntriesRead entries
};

// Whether the webview could keep the page's data in `data_dir`. In a folder it cannot write, local
// storage forgets each value as soon as it is set, the indexed database does not open and the
// updater stops: running on would lose the organizer's settings without a word. Judged are the
// folder, the webview's own entries in it by name, and below those only what the webview keeps the
// page's data in (its databases, their journals and blobs, its salts), shallowest first, up to
// `limit` entries; nothing else in the folder is read. Only a refusal counts; a test the system cannot
// answer is no reason to end the start.
DataFolderCheck check_data_folder(const std::string& data_dir, std::size_t limit = kWebviewEntriesRead);
std::optional<std::string> why_data_folder_is_unusable(const std::string& data_dir);

// Closes `data_dir`, when the user owns it and it or an entry in it is open to another account (to
// read, write or enter, by its mode or an access list), to every other account: the owner's bits
// alone and no access lists, on the folder, the entries in it and everything of the user's below the
// program's and the webview's own folders. Afterwards nobody else can read the page's data, plant an
// entry in the stores or a link in their place. Another account's entries are left as they are. The
// line that says so, or none when all was closed already.
std::optional<std::string> keep_data_folder_private(const std::string& data_dir);

// The line said when the data folder lies on a file system that keeps no owners or modes.
std::string no_modes_line(const std::string& data_dir);

// The line said once when the stores held more than kWebviewEntriesRead entries.
std::string not_fully_checked_line(const std::string& data_dir);

// The website-data folder of `identifier` for this user, made (0700) when missing, closed to other
// accounts, and judged as above; the failure is the sentence for the organizer, with the way back.
// The webview's stores that it makes at every start are made here first, 0700 whatever the umask.
Result<std::string> make_website_data_folder(const std::string& identifier);

}  // namespace varnock::platform::linux_impl
