#include "base/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include "base/path_walk.h"
#include "base/unique_fd.h"

namespace varnock {
namespace {

// Walks `chosen` by the rule every path of the user's is followed by; a link to a missing file leads
// to that file's place, so it is made and the link stays. The error is an errno value.
Result<WalkedPlace, int> resolve(const std::filesystem::path& chosen) {
  auto place = walk_path(chosen);
  if (!place) return fail(place.error().code);
  return std::move(place.value());
}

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
  int folder = -1;  // the target's folder, open for as long as the temporary file lives
  int fd = -1;
  std::string name;
  bool keep = false;
  explicit TempFile(int folder_fd) : folder(folder_fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !name.empty()) ::unlinkat(folder, name.c_str(), 0);
  }
};

// Creates a file under a fresh temporary name in the folder; `make` gets the name and answers 0 or
// an errno value, EEXIST asking for another name.
template <typename Make>
int claim_temp_name(std::string& out, Make make) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = temp_name();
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

// Fills `temp` with the bytes, flushed and closed, under a name in its folder ready for the rename.
// Unnamed, the file is made without a name and linked in once complete, so an interrupted write
// leaves nothing behind; `named_instead` is set where the file system cannot do that (or may not
// link the file back in), and the caller tries again with a named file.
Status prepare_temp(TempFile& temp, std::string_view bytes, const struct stat* old_stat, bool unnamed,
                    bool& named_instead) {
  named_instead = false;
  if (unnamed) {
    temp.fd = ::openat(temp.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (temp.fd < 0) {
      const int err = errno;
      named_instead = err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
      return fail(os_error_text(err));
    }
  } else {
    const int err = claim_temp_name(temp.name, [&](const std::string& name) {
      temp.fd = ::openat(temp.folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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
    const int err = claim_temp_name(temp.name, [&](const std::string& name) {
      return ::linkat(AT_FDCWD, self.c_str(), temp.folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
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
  // A name the file system refuses (too long, a file standing in for a folder) or a link that may
  // not be followed fails here, before any byte is written.
  Result<WalkedPlace, int> place = resolve(chosen);
  if (!place) return fail(os_error_text(place.error()));
  const int folder = place->folder.get();
  const std::string& name = place->name;
  const struct stat* old_stat = place->existing ? &*place->existing : nullptr;
  if (old_stat) {
    // The rename needs only the folder's permission; the file's own decides whether it may change.
    const int probe = ::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0) return fail(os_error_text(errno));
    ::close(probe);
  }

  std::optional<TempFile> temp(std::in_place, folder);
  bool named_instead = !unnamed_first;
  Status prepared = unnamed_first ? prepare_temp(*temp, bytes, old_stat, true, named_instead)
                                  : Status(fail(std::string("unnamed files not tried")));
  if (!prepared && named_instead) {
    temp.emplace(folder);
    prepared = prepare_temp(*temp, bytes, old_stat, false, named_instead);
  }
  if (!prepared) return prepared;
  if (::renameat(folder, temp->name.c_str(), folder, name.c_str()) != 0) return fail(os_error_text(errno));
  temp->keep = true;

  // The rename itself is durable only once the folder is flushed; the file is already in place.
  const Fd flush(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (flush.get() >= 0) ::fsync(flush.get());
  return {};
}

}  // namespace varnock
