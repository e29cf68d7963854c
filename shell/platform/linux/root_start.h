#pragma once
// A start runs only in folders of the account it runs as. Run as another account (root with
// `sudo -E varnock`, a root shell that kept HOME, `sudo -u <other> -E`, `su` without a login) or over
// a folder another account put in the user's home, every folder it made (the website-data folder,
// what the webview keeps in it, the updater's folder, desktop entries, caches) would be the wrong
// account's: the owner's next start could no longer use them, or the data would be kept where
// another account reads and changes it.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace varnock::platform::linux_impl {

// The status of a start that refused to run in another account's folders (sysexits' EX_NOPERM),
// told apart from a start that failed (101).
inline constexpr int kAnotherAccountsFolderStatus = 77;

struct ForeignFolder {
  std::string path;  // the folder (or link) another account owns: the highest one on the way
  uid_t owner = 0;
  bool in_own_home = false;  // below a HOME that belongs to the account that starts
};

// Of the places a start of `identifier` writes in (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME, LOCALAPPDATA, and the program's own folders in them), the first
// that has, on its way from the root down to it or to the nearest part of it that exists, a folder or
// link that belongs to neither `euid` nor root. Links are followed as the start would follow them.
// `env` reads an environment variable (null when unset).
std::optional<ForeignFolder> foreign_folder(const std::string& identifier, uid_t euid,
                                            const std::function<const char*(const char*)>& env);

// The line for the refusal. When the folder is the home or lies outside the starting account's own
// home: "Varnock does not start as <me> in another account's folders: <path> belongs to <name>;
// start Varnock as <name>" (", without sudo" when `sudo`). Inside the account's own home: who can
// remove it. Never a proposal to give one account's folder to another.
std::string foreign_folder_line(const ForeignFolder& folder, uid_t euid, bool sudo);

// The process's own check, before anything is written: prints `start_line` (the version's), then the
// refusal, on the standard error stream and answers kAnotherAccountsFolderStatus when the start must
// end; none otherwise.
std::optional<int> refuse_start_in_another_accounts_folders(const std::string& identifier,
                                                            const std::string& start_line);

}  // namespace varnock::platform::linux_impl
