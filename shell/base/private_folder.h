#pragma once
// Folders the program makes for itself: only the user may enter them (0700), whatever the umask.
// Desktop users commonly run with umask 002, which would leave a folder open to their group.
#include <filesystem>
#include <system_error>

namespace varnock {

// Makes `path` as one new folder, mode 0700; the error is the system's (EEXIST when something is
// already there, which is left as it is).
std::error_code make_private_folder(const std::filesystem::path& path);

// Makes every missing folder down to `path`, each 0700; folders already there are left as they are,
// and a symbolic link on the way is followed as the system follows it. Succeeds when `path` is then
// a folder.
std::error_code make_private_folders(const std::filesystem::path& path);

}  // namespace varnock
