#pragma once
// Folders the program makes for itself: only the user may enter them (0700), whatever the umask.
// Desktop users commonly run with umask 002, which would leave a folder open to their group.
#include <filesystem>
#include <system_error>

namespace varnock {

// Makes `path` as one new folder, mode 0700; the error is the system's (EEXIST when something is
// already there, which is left as it is). On a file system that keeps no modes (FAT, exFAT, a FUSE
// mount without permissions) the folder is made with the mode that file system gives: whoever uses
// it judges it (path_trust.h), and a mode that cannot be set is no reason to fail.
std::error_code make_private_folder(const std::filesystem::path& path);

// Makes every missing folder down to `path`, each 0700; folders already there are left as they are,
// and a symbolic link on the way is followed as the system follows it. Succeeds when `path` is then
// a folder.
std::error_code make_private_folders(const std::filesystem::path& path);

// Whether the file system of the folder open at `dir_fd` keeps modes: a new nameless file's mode is
// changed and read back. False where the change fails as unsupported or changes nothing; true when it
// holds, or when nothing could be tried (a folder that cannot be written: the caller's checks say why).
bool keeps_modes(int dir_fd);

}  // namespace varnock
