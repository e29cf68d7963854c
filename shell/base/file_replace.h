#pragma once
// The one way this program replaces a file the user keeps: readers never see half a file, and a
// failure leaves the old file as it was.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace varnock {

// Replaces `path` with `bytes`: they go to a temporary file in the same folder, which is flushed and
// renamed over the target, and the folder is flushed. A symbolic link is followed where the kernel's
// protection of links in shared sticky folders would follow it (another account's link there is
// refused with EACCES): what it points at is replaced, or made when missing, and the link stays. An
// existing target keeps its mode (and, where allowed, its owner), and one the user may not write is
// refused. On failure the temporary file is removed and
// the error is the system's description followed by " (os error N)", or "failed to write whole
// buffer" for a write that makes no progress.
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

namespace detail {
// As above; `unnamed_first` false takes the road for file systems without unnamed files at once.
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes, bool unnamed_first);
}  // namespace detail

// The system's description of an error code, trailing white space removed, then " (os error N)".
std::string os_error_text(int code);

}  // namespace varnock
