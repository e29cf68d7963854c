#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnock {

namespace {

FileReadFailure failure(FileReadFailure::Kind kind, std::string what) { return FileReadFailure{kind, std::move(what)}; }

FileReadFailure os_failure(const char* doing, int error) {
  std::string what(doing);
  what += " (";
  what += std::strerror(error);
  what += ")";
  return failure(FileReadFailure::Kind::Failed, std::move(what));
}

FileReadFailure not_regular(mode_t mode) {
  if (S_ISLNK(mode)) return failure(FileReadFailure::Kind::NotRegular, "is a symbolic link");
  std::string what("is not a file (");
  what += file_type_text(mode);
  what += ")";
  return failure(FileReadFailure::Kind::NotRegular, std::move(what));
}

}  // namespace

std::string file_type_text(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a file";
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "of an unknown kind";
  }
}

Result<Fd, FileReadFailure> open_regular_file(const std::filesystem::path& path, Links links) {
  // O_NONBLOCK: opening a FIFO that has no writer returns at once instead of waiting for one, and
  // a device is never waited on; O_NOCTTY: a terminal put at the path never becomes ours.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::Refused ? O_NOFOLLOW : 0);
  Fd fd;
  do {
    fd = Fd(::open(path.c_str(), flags));
  } while (fd.get() < 0 && errno == EINTR);
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT) return fail(failure(FileReadFailure::Kind::Missing, "does not exist"));
    // A link refused, or a socket or device that cannot be opened at all: named for what it is.
    struct stat st {};
    if ((error == ELOOP || error == ENXIO || error == ENODEV) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return fail(not_regular(st.st_mode));
    }
    return fail(os_failure("cannot be opened", error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_failure("cannot be examined", errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(st.st_mode));
  // A regular file never blocks; whoever gets the descriptor sees an ordinary one.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return fail(os_failure("cannot be opened", errno));
  return fd;
}

Result<std::string, FileReadFailure> read_open_file(int fd, std::size_t cap) {
  std::string text;
  char buffer[16384];
  while (true) {
    // One byte past the bound is enough to know the file is longer.
    const std::size_t left = cap - text.size();
    const ssize_t n = ::read(fd, buffer, left < sizeof buffer ? left + 1 : sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_failure("cannot be read", errno));
    }
    if (n == 0) return text;
    if (static_cast<std::size_t>(n) > left) {
      std::string what("is larger than ");
      what += std::to_string(cap);
      what += " bytes";
      return fail(failure(FileReadFailure::Kind::TooLarge, std::move(what)));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string, FileReadFailure> read_regular_file(const std::filesystem::path& path, std::size_t cap, Links links) {
  auto fd = open_regular_file(path, links);
  if (!fd) return fail(std::move(fd.error()));
  return read_open_file(fd->get(), cap);
}

}  // namespace varnock
