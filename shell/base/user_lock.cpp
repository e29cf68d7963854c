#include "base/user_lock.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "base/digest.h"
#include "base/path_trust.h"
#include "base/path_walk.h"

namespace varnock {
namespace {

constexpr const char* kFolderName = "app.zabrio.varnock.engine";

std::string system_text(int e) { return std::strerror(e); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A folder a lock is kept in for later: a sticky folder does not do, since anyone who may write in it
// could make the lock again once it is gone.
std::optional<std::string> why_others_can_change_folder(int fd) {
  return why_others_can_change(fd, process_path_trust(), StickyFolders::are_open_to_others);
}

// What each folder the lock's walks enter must be. A sticky folder of root's or the user's (a shared
// /srv/shared holding homes) is passed through: nobody else may remove or rename the user's entry in
// it, and a folder another account makes there once the user's is gone belongs to that account, which
// the next walk refuses (each use walks again). So the entry taken from it must itself be one nobody
// else can change: another sticky folder anyone may write does not do.
FolderCheck lock_walk_check() {
  return [after_sticky = false](int fd) mutable -> std::optional<std::string> {
    auto why = why_others_can_change_folder(fd);
    if (!why) {
      after_sticky = false;
      return std::nullopt;
    }
    struct stat st{};
    if (after_sticky || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_ISVTX) ||
        why_others_can_change(fd, process_path_trust(), StickyFolders::keep_their_items))
      return why;
    after_sticky = true;
    return std::nullopt;
  };
}

// `path`, every folder on the way judged and the missing ones made 0700 (whatever the umask). The
// folders from `from` on must be ones nobody else can change, sticky or not.
Result<LockFolder, std::string> private_folder(const std::filesystem::path& path, const std::filesystem::path& from) {
  const auto made = [](const WalkedPlace& at) -> std::optional<std::string> {
    if (at.existing) return std::nullopt;
    if (::mkdirat(at.folder.get(), at.name.c_str(), 0700) != 0 && errno != EEXIST)
      return (at.folder_path / at.name).string() + ": " + system_text(errno);
    return std::nullopt;
  };
  // Each folder below `from` is walked to from the top again, so that every one on the way is judged
  // as it is now; a few names, a few walks.
  const std::filesystem::path below = path.lexically_relative(from);
  std::filesystem::path reached = from;
  for (auto next = below.begin();;) {
    auto at = walk_path(reached, lock_walk_check());
    if (!at) return fail(at.error().text());
    if (!at->existing && reached == from) return fail(from.string() + " does not exist");
    if (auto why = made(*at)) return fail(std::move(*why));
    Fd folder(::openat(at->folder.get(), at->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::filesystem::path shown = at->folder_path / at->name;
    if (folder.get() < 0) return fail(shown.string() + ": " + system_text(errno));
    if (!at->existing) ::fchmod(folder.get(), 0700);
    if (auto why = why_others_can_change_folder(folder.get())) return fail(shown.string() + " " + *why);
    if (next == below.end()) return LockFolder{std::move(folder), shown};
    reached /= *next++;
  }
}

// The user's runtime folder as the session manager makes it: the user's own, 0700.
std::optional<std::string> why_not_runtime(const std::filesystem::path& runtime) {
  auto at = walk_path(runtime, lock_walk_check());
  if (!at) return at.error().text();
  if (!at->existing) return runtime.string() + " does not exist";
  const auto& st = *at->existing;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
    return runtime.string() + " is not a 0700 folder of the user's own";
  return std::nullopt;
}

}  // namespace

Result<LockFolder, std::string> lock_folder_in(const std::filesystem::path& home, const std::filesystem::path& runtime) {
  std::string why;
  if (!home.empty()) {
    auto in_home = private_folder(home / ".local" / "state" / kFolderName, home);
    if (in_home) return in_home;
    why = in_home.error();
  } else {
    why = "the account database names no home folder for this user";
  }
  if (auto unfit = why_not_runtime(runtime)) return fail(why + "; " + *unfit);
  auto in_runtime = private_folder(runtime / kFolderName, runtime);
  if (!in_runtime) return fail(why + "; " + in_runtime.error());
  return in_runtime;
}

Result<LockFolder, std::string> user_lock_folder() {
  const uid_t uid = ::geteuid();
  return lock_folder_in(account_home(uid).value_or(std::filesystem::path()),
                                  "/run/user/" + std::to_string(uid));
}

bool lock_folder_in_place(const LockFolder& folder) {
  struct stat open{}, named{};
  return ::fstat(folder.fd.get(), &open) == 0 && ::stat(folder.path.c_str(), &named) == 0 && same_file(open, named);
}

bool private_lock_file(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return false;
  // An access ACL exists only to give someone beyond owner, group and others a say.
  return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP);
}

namespace {

// A file only this user can open, locked by `lock_fresh`, under the name `temp` in the folder. Made
// without a name where the file system can: then nobody can open it before the entries a default
// ACL of the folder gave it are gone.
Fd fresh_private_file(int dir_fd, const std::string& temp, const LockFresh& lock_fresh, std::string& error) {
  Fd fd(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  bool named = fd.get() < 0;
  if (named && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    error = "cannot make a private lock file in the lock folder: " + system_text(errno);
    return Fd();
  }
  for (;;) {
    if (named) fd = Fd(::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    bool ok = fd.get() >= 0 && ::fchmod(fd.get(), 0600) == 0;
    if (ok && ::fremovexattr(fd.get(), "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
      ok = false;
    ok = ok && lock_fresh(fd.get());
    if (ok && !named) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
      if (::linkat(AT_FDCWD, self.c_str(), dir_fd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
      // No /proc, or a file system that links no unnamed file: a named one then.
      if (errno == ENOENT || errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV) {
        named = true;
        continue;
      }
      ok = false;
    }
    if (ok) return fd;
    error = "cannot make a private lock file " + temp + ": " + system_text(errno);
    if (named && fd.get() >= 0) ::unlinkat(dir_fd, temp.c_str(), 0);
    return Fd();
  }
}

}  // namespace

Replaced replace_lock(int dir_fd, const std::string& lock_name, const struct stat& seen, const LockFresh& lock_fresh,
                      Fd& out, std::string& error) {
  static std::atomic<unsigned> serial{0};
  const std::string temp = lock_name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  Fd fd = fresh_private_file(dir_fd, temp, lock_fresh, error);
  if (fd.get() < 0) return Replaced::Failed;
  if (::renameat2(dir_fd, temp.c_str(), dir_fd, lock_name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) {
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return Replaced::Changed;
    }
    if (errno != EINVAL && errno != ENOSYS) {
      error = "cannot put a private lock file in place of " + lock_name + ": " + system_text(errno);
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return Replaced::Failed;
    }
    // A file system that cannot exchange: renamed over, and it counts only while the folder names it.
    if (::renameat(dir_fd, temp.c_str(), dir_fd, lock_name.c_str()) != 0) {
      error = "cannot put a private lock file in place of " + lock_name + ": " + system_text(errno);
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return Replaced::Failed;
    }
    struct stat mine{}, named{};
    if (::fstat(fd.get(), &mine) != 0 || ::fstatat(dir_fd, lock_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(mine, named))
      return Replaced::Changed;
    out = std::move(fd);
    return Replaced::Done;
  }
  struct stat gone{};
  if (::fstatat(dir_fd, temp.c_str(), &gone, AT_SYMLINK_NOFOLLOW) == 0 && same_file(gone, seen)) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    out = std::move(fd);
    return Replaced::Done;
  }
  // What came out is held by the process that replaced the file first: it goes back, and is never
  // removed. Others putting back theirs at the same time may hand us one of theirs in exchange for
  // it; each goes on exchanging until its own fresh file comes out, and only that one is removed.
  // Meanwhile every file in the name's place is held by its maker, so nobody takes a stray one.
  struct stat mine{};
  if (::fstat(fd.get(), &mine) != 0) {
    error = "cannot examine the private lock file " + temp + ": " + system_text(errno);
    return Replaced::Failed;
  }
  // Several putting back in step can hand each other's files round for as long as they keep step: a
  // pause of a random length after each exchange that brought back another's breaks the step, and
  // the time allowed, not a count of exchanges, bounds it (a busy machine runs few exchanges a tick).
  std::string why = "it kept changing";
  std::minstd_rand pick(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        static_cast<unsigned>(mine.st_ino));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (unsigned most = 2;; most = std::min(most * 2, 1024u)) {
    if (::renameat2(dir_fd, temp.c_str(), dir_fd, lock_name.c_str(), RENAME_EXCHANGE) != 0) {
      why = system_text(errno);
      break;
    }
    struct stat back{};
    if (::fstatat(dir_fd, temp.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 && same_file(back, mine)) {
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return Replaced::Changed;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(pick() % most));
  }
  error = "cannot put back the lock file of another start in " + lock_name + ": " + why;
  // Ours may stand in its place: held for as long as this process lives, it keeps others waiting
  // rather than holding a second lock.
  (void)fd.release();
  return Replaced::Failed;
}

namespace {

// The kernel's wait has no deadline, so the lock is tried again at short intervals until it.
Result<void, LockWaitError> wait_for_lock(int fd, struct flock range, std::chrono::steady_clock::time_point deadline,
                                          const std::string& shown) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return {};
    if (errno != EAGAIN && errno != EACCES && errno != EINTR)
      return fail(LockWaitError{false, false, shown + ": " + system_text(errno)});
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(LockWaitError{true, false, {}});
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

}  // namespace

Result<Fd, LockWaitError> hold_key_lock(const LockFolder& folder, const std::string& name, std::string_view key,
                                        LockMode mode, std::chrono::steady_clock::time_point deadline) {
  const int dir = folder.fd.get();
  const std::string shown = (folder.path / name).string();
  if (auto why = why_others_can_change_folder(dir))
    return fail(LockWaitError{false, false, folder.path.string() + " " + *why});
  // Different keys take different bytes; the file itself stays empty.
  const Sha256Digest digest = sha256(key);
  off_t offset = 0;
  for (int i = 0; i < 6; ++i) offset = (offset << 8) | digest[static_cast<std::size_t>(i)];
  struct flock range {};
  range.l_type = mode == LockMode::shared ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = offset;
  range.l_len = 1;
  // A few rounds at most: each is lost only to another process of ours that changed the entry meanwhile.
  for (int round = 0; round < 4; ++round) {
    Fd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    struct stat st {};
    // A file the user may not open, or a link, is replaced as any other that is not private.
    // O_CREAT finds nothing only in a folder that was removed.
    if (fd.get() < 0 && errno == ENOENT) return fail(LockWaitError{false, true, shown + ": " + system_text(errno)});
    if (fd.get() >= 0 ? ::fstat(fd.get(), &st) != 0
                      : (errno != EACCES && errno != ELOOP) || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(LockWaitError{false, false, shown + ": " + system_text(errno)});
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return fail(LockWaitError{false, false, shown + " is not a file"});
    if (fd.get() >= 0 && private_lock_file(fd.get(), st)) {
      if (auto waited = wait_for_lock(fd.get(), range, deadline, shown); !waited) return fail(waited.error());
      // The lock counts only while the folder still names this file and it is still private.
      struct stat named {}, now {};
      if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, st) &&
          ::fstat(fd.get(), &now) == 0 && private_lock_file(fd.get(), now)) {
        if (!lock_folder_in_place(folder)) return fail(LockWaitError{false, true, folder.path.string() + " was moved"});
        return fd;
      }
      continue;
    }
    // Whoever else can open the file may hold the key for good: a fresh private file takes its place
    // at once, whoever holds the old one.
    Fd mine;
    std::string error;
    // The fresh file is held whole until it stands in the name's place for good: while exchanges put
    // another process's file back, the one briefly named must keep every key out, or a holder of
    // another key or a shared one would take a file that is then removed.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    switch (replace_lock(dir, name, st, [&](int fresh) { return ::fcntl(fresh, F_OFD_SETLK, &whole) == 0; }, mine,
                         error)) {
      case Replaced::Done: {
        struct flock before = range, after = range;
        before.l_type = after.l_type = F_UNLCK;
        before.l_start = 0;
        before.l_len = range.l_start;
        after.l_start = range.l_start + 1;
        after.l_len = 0;
        if (::fcntl(mine.get(), F_OFD_SETLK, &range) != 0 ||
            (before.l_len > 0 && ::fcntl(mine.get(), F_OFD_SETLK, &before) != 0) ||
            ::fcntl(mine.get(), F_OFD_SETLK, &after) != 0)
          return fail(LockWaitError{false, false, shown + ": " + system_text(errno)});
        if (!lock_folder_in_place(folder)) return fail(LockWaitError{false, true, folder.path.string() + " was moved"});
        return mine;
      }
      case Replaced::Changed: continue;
      case Replaced::Failed: return fail(LockWaitError{false, false, error});
    }
  }
  return fail(LockWaitError{false, false, shown + " kept changing"});
}

}  // namespace varnock
