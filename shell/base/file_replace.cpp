#include "base/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

namespace varnock {
namespace {

// Fixed length, whatever the target is called: a name the file system takes is never refused
// because of the temporary file beside it.
std::string temp_name() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s = ".varnock-";
  for (int i = 0; i < 10; ++i) s += kDigits[rng() % 36];
  return s + ".tmp";
}

// The new contents before they take the target's place. Closes the descriptor and removes a named
// temporary file unless released; an unnamed one vanishes with its descriptor.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
  bool keep = false;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// Creates a file under a fresh temporary name in `folder`; `make` gets the name and answers 0 or
// an errno value, EEXIST asking for another name.
template <typename Make>
int claim_temp_name(const std::filesystem::path& folder, std::filesystem::path& out, Make make) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate = folder / temp_name();
    const int err = make(candidate);
    if (err == 0) {
      out = std::move(candidate);
      return 0;
    }
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail(std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Fills `temp` with the bytes, flushed and closed, under a name in `folder` ready for the rename.
// Unnamed, the file is made without a name and linked in once complete, so an interrupted write
// leaves nothing behind; `named_instead` is set where the file system cannot do that (or may not
// link the file back in), and the caller tries again with a named file.
Status prepare_temp(TempFile& temp, const std::filesystem::path& folder, std::string_view bytes,
                    const struct stat* old_stat, bool unnamed, bool& named_instead) {
  named_instead = false;
  if (unnamed) {
    temp.fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (temp.fd < 0) {
      const int err = errno;
      named_instead = err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
      return fail(os_error_text(err));
    }
  } else {
    const int err = claim_temp_name(folder, temp.path, [&](const std::filesystem::path& p) {
      temp.fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      return temp.fd < 0 ? errno : 0;
    });
    if (err != 0) return fail(os_error_text(err));
  }
  // The replacement keeps the permissions (and, where allowed, the owner) of the old file.
  if (old_stat) {
    (void)!::fchown(temp.fd, old_stat->st_uid, old_stat->st_gid);
    ::fchmod(temp.fd, old_stat->st_mode & 07777);
  }
  if (Status w = write_all(temp.fd, bytes); !w) return w;
  if (::fsync(temp.fd) != 0) return fail(os_error_text(errno));
  if (unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(temp.fd);
    const int err = claim_temp_name(folder, temp.path, [&](const std::filesystem::path& p) {
      return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    });
    if (err != 0) {
      // No /proc, or a file system that links no unnamed file: nothing named was made.
      named_instead = err == ENOENT || err == EPERM || err == EOPNOTSUPP || err == EXDEV;
      return fail(os_error_text(err));
    }
  }
  const int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

std::string os_error_text(int code) {
  std::string text = std::strerror(code);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}

Status write_file_replacing(const std::filesystem::path& chosen, std::string_view bytes) {
  return detail::write_file_replacing(chosen, bytes, true);
}

Status detail::write_file_replacing(const std::filesystem::path& chosen, std::string_view bytes, bool unnamed_first) {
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
  // A name the file system refuses (too long, a file standing in for a folder) fails before any
  // byte is written.
  if (!replacing && errno != ENOENT) return fail(os_error_text(errno));
  if (replacing) {
    // The rename needs only the folder's permission; the file's own decides whether it may change.
    const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return fail(os_error_text(errno));
    ::close(probe);
  }

  const struct stat* keep_mode = replacing ? &old_stat : nullptr;
  std::optional<TempFile> temp(std::in_place);
  bool named_instead = !unnamed_first;
  Status prepared = unnamed_first ? prepare_temp(*temp, folder, bytes, keep_mode, true, named_instead)
                                  : Status(fail(std::string("unnamed files not tried")));
  if (!prepared && named_instead) {
    temp.emplace();
    prepared = prepare_temp(*temp, folder, bytes, keep_mode, false, named_instead);
  }
  if (!prepared) return prepared;
  if (::rename(temp->path.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
  temp->keep = true;

  // The rename itself is durable only once the folder is flushed; the file is already in place.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace varnock
