#include "base/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace varnock {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// What a file system that keeps no modes answers a change of mode with (FAT's "Function not
// implemented", a FUSE driver's "Operation not supported", vfat's "Operation not permitted").
bool mode_unsupported(int err) { return err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EPERM; }

}  // namespace

std::error_code make_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return last_error();
  // The umask can only take bits away; setting the mode again makes it exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0 && !mode_unsupported(errno)) return last_error();
  return {};
}

std::error_code make_private_folders(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto ec = make_private_folders(parent)) return ec;
  }
  auto ec = make_private_folder(path);
  // Made meanwhile by someone else: fine when it is a folder.
  if (ec == std::errc::file_exists && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return ec;
}

bool keeps_modes(int dir_fd) {
  int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS)) {
    // No nameless files there (FUSE, FAT): a named one, gone again at once.
    static std::atomic<unsigned> counter{0};
    const std::string name = ".varnock-mode-check-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlinkat(dir_fd, name.c_str(), 0);
  }
  if (fd < 0) return true;
  // Toward a mode no file system without modes gives a new file: read for the group alone.
  bool kept = true;
  if (::fchmod(fd, 0640) != 0) {
    kept = !mode_unsupported(errno);
  } else {
    struct stat st{};
    kept = ::fstat(fd, &st) != 0 || (st.st_mode & 0777) == 0640;
  }
  ::close(fd);
  return kept;
}

}  // namespace varnock
