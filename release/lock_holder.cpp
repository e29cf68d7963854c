/*
 * Takes an exclusive, non-blocking flock on a lock file and writes into it who holds it, so that a
 * second run is refused with the first run's line. take_lock_file opens or creates the file
 * without following a link and refuses anything that is not a regular file or is open to other
 * accounts. It then locks the file and rewrites it with lock_holder_line, and lock_holder_of reads
 * that line back for the refusal. The lock lasts as long as the returned Fd stays open.
 */
#include "release/lock_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/path_trust.h"

namespace varnock::release {

std::string lock_holder_line(std::string_view doing) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // 32 bytes fit the 23-character stamp of a four-digit year plus its terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return "pid " + std::to_string(::getpid()) + " (varnock-release " + std::string(doing) + ") since " + text + "\n";
}

std::string lock_holder_of(int fd) {
  char text[512];
  ssize_t n;
  // pread reads from offset 0 whatever the descriptor's position and retries on EINTR; an error or
  // an empty file gives empty text.
  while ((n = ::pread(fd, text, sizeof text, 0)) < 0 && errno == EINTR) {
  }
  std::string said(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  // Only the first line is kept, and control characters become '?' so the holder's text cannot act
  // on the terminal.
  said = said.substr(0, said.find('\n'));
  for (char& c : said)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return said.empty() ? std::string("a run that has not yet said who it is") : said;
}

Result<Fd, std::string> take_lock_file(int dir, const char* name, const std::string& file, std::string_view doing,
                                       const std::string& busy, std::string_view then) {
  // O_NOFOLLOW makes a symlink at the name fail instead of being followed, and a missing file is
  // created with mode 0600.
  Fd fd(::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(file + std::string(" cannot be opened (") + std::strerror(errno) + ")");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(file + " is not a file");
  auto why = why_others_can_read(fd.get());
  if (!why) why = why_others_can_change(fd.get());
  if (why) return fail(file + " " + *why + ": no other account may open it (chmod 600)");
  // EWOULDBLOCK means another run holds the lock; the message is `busy`, that run's first line,
  // then `then`.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(busy + lock_holder_of(fd.get()) + std::string(then));
    return fail(file + std::string(" cannot be locked (") + std::strerror(errno) + ")");
  }
  const std::string holder = lock_holder_line(doing);
  // Truncation comes only after the lock is held, so a refused run never wipes the holder's line.
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), holder.data(), holder.size(), 0) != static_cast<ssize_t>(holder.size())) {
    return fail(file + std::string(" cannot be written (") + std::strerror(errno) + ")");
  }
  return fd;
}

}  // namespace varnock::release
