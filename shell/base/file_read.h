#pragma once
// Reading a file that something else put at its path. The open never waits (a FIFO without a
// writer, a device), nothing is read before the descriptor is known to be a regular file, and
// nothing beyond a bound is read. Every reader of records, catalogs, keys and archives goes
// through here.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace varnock {

// Whether a link at the path's last component is refused (O_NOFOLLOW) or followed.
enum class Links { Refused, Followed };

struct FileReadFailure {
  enum class Kind { Missing, NotRegular, TooLarge, Failed };
  Kind kind = Kind::Failed;
  // How the file fails, to follow its name: "does not exist", "is not a file (a FIFO)",
  // "is a symbolic link", "is larger than 131073 bytes", "cannot be read (Permission denied)".
  std::string what;
};

// "a FIFO", "a character device", "a folder", ... for the type bits of `mode`.
std::string file_type_text(mode_t mode);

// The file at `path` opened for reading (O_NONBLOCK, O_NOCTTY, O_CLOEXEC, O_NOFOLLOW unless links
// are followed) once fstat shows a regular file.
Result<Fd, FileReadFailure> open_regular_file(const std::filesystem::path& path, Links links = Links::Refused);

// The rest of an open file, at most `cap` bytes; a longer one is TooLarge.
Result<std::string, FileReadFailure> read_open_file(int fd, std::size_t cap);

// Both of the above.
Result<std::string, FileReadFailure> read_regular_file(const std::filesystem::path& path, std::size_t cap,
                                                       Links links = Links::Refused);

}  // namespace varnock
