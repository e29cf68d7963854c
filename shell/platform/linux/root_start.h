#pragma once
// A run as root over another account's folders (`sudo -E varnock`, a root shell that kept HOME)
// writes nothing there: every folder it made (the website-data folder, what the webview keeps in it,
// the updater's folder, desktop entries, caches) would be root's, and the account's next start could
// no longer use them.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace varnock::platform::linux_impl {

// The status of a start that refused to run as root in another account's folders (sysexits'
// EX_NOPERM), told apart from a start that failed (101).
inline constexpr int kRootInAnotherAccountsFolderStatus = 77;

struct ForeignFolder {
  std::string path;  // the folder as named, or the nearest folder above it that exists
  uid_t owner = 0;
};

// Of the places a start of `identifier` writes in (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME, LOCALAPPDATA, and the program's own folders in them), the first
// whose nearest existing folder another account than `euid` owns; none unless `euid` is root.
// `env` reads an environment variable (null when unset).
std::optional<ForeignFolder> foreign_folder_for_root(const std::string& identifier, uid_t euid,
                                                     const std::function<const char*(const char*)>& env);

// "Varnock does not start as root in another account's folders: <path> belongs to <name>; start
// Varnock as <name>, without sudo."
std::string root_start_line(const ForeignFolder& folder);

// The process's own check, before anything is written: prints the line on the standard error stream
// and answers kRootInAnotherAccountsFolderStatus when the start must end; none otherwise.
std::optional<int> refuse_root_in_another_accounts_folders(const std::string& identifier);

}  // namespace varnock::platform::linux_impl
