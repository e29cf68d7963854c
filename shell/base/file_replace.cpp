#include "base/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

namespace varnock {
namespace {

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += kDigits[rng() % 36];
  return s;
}

// Closes the descriptor and removes the temporary file unless released.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::string os_error_text(int code) {
  std::string text = std::strerror(code);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}

Status write_file_replacing(const std::filesystem::path& chosen, std::string_view bytes) {
  // Writing through a link keeps the link and replaces what it points at.
  std::filesystem::path path = chosen;
  std::error_code ec;
  if (std::filesystem::is_symlink(chosen, ec)) {
    auto target = std::filesystem::canonical(chosen, ec);
    if (!ec) path = target;
  }
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  struct stat old_stat{};
  const bool replacing = ::stat(path.c_str(), &old_stat) == 0;
  if (replacing) {
    // The rename needs only the folder's permission; the file's own decides whether it may change.
    const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return fail(os_error_text(errno));
    ::close(probe);
  }

  TempFile temp;
  for (int attempt = 0; attempt < 16 && temp.fd < 0; ++attempt) {
    temp.path = folder / ("." + path.filename().string() + "." + temp_suffix() + ".tmp");
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (temp.fd < 0 && errno != EEXIST) {
      const int err = errno;
      temp.path.clear();
      return fail(os_error_text(err));
    }
  }
  if (temp.fd < 0) {
    temp.path.clear();
    return fail(os_error_text(EEXIST));
  }
  // The replacement keeps the permissions (and, where allowed, the owner) of the old file.
  if (replacing) {
    (void)!::fchown(temp.fd, old_stat.st_uid, old_stat.st_gid);
    ::fchmod(temp.fd, old_stat.st_mode & 07777);
  }

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(temp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail(std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(temp.fd) != 0) return fail(os_error_text(errno));
  const int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) return fail(os_error_text(errno));
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
  temp.keep = true;

  // The rename itself is durable only once the folder is flushed; the file is already in place.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace varnock
