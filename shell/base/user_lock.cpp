#include "base/user_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/digest.h"
#include "base/path_trust.h"
#include "base/private_folder.h"

namespace varnock {
namespace {

std::string system_text(int e) { return std::strerror(e); }

}  // namespace

Result<std::filesystem::path, std::string> user_lock_folder() {
  auto home = account_home(::geteuid());
  if (!home) return fail(std::string("the account database names no home folder for this user"));
  // A home reached through a link (a moved /home) is still the user's; the check below covers the
  // folders it leads to.
  std::error_code ec;
  const std::filesystem::path real_home = std::filesystem::canonical(*home, ec);
  if (ec) return fail(home->string() + ": " + ec.message());
  const std::filesystem::path folder = real_home / ".local" / "state" / "app.zabrio.varnock.engine";
  if (auto made = make_private_folders(folder)) return fail(folder.string() + ": " + made.message());
  if (auto unsafe = find_unsafe_path(folder)) return fail(unsafe->text());
  return folder;
}

Result<Fd, LockWaitError> hold_key_lock(const std::filesystem::path& file, std::string_view key, LockMode mode,
                                        std::chrono::steady_clock::time_point deadline) {
  if (auto unsafe = find_unsafe_path(file.parent_path())) return fail(LockWaitError{false, unsafe->text()});
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (fd.get() < 0) return fail(LockWaitError{false, file.string() + ": " + system_text(errno)});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(LockWaitError{false, file.string() + ": " + system_text(errno)});
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(LockWaitError{false, file.string() + " is not a file of this user"});
  }
  // Different keys take different bytes; the file itself stays empty.
  const Sha256Digest digest = sha256(key);
  off_t offset = 0;
  for (int i = 0; i < 6; ++i) offset = (offset << 8) | digest[static_cast<std::size_t>(i)];
  struct flock range {};
  range.l_type = mode == LockMode::shared ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = offset;
  range.l_len = 1;
  // The kernel's wait has no deadline, so the lock is tried again at short intervals until it.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::fcntl(fd.get(), F_OFD_SETLK, &range) == 0) return fd;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      return fail(LockWaitError{false, file.string() + ": " + system_text(errno)});
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(LockWaitError{true, {}});
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

}  // namespace varnock
