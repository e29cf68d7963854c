#include "release/site_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/path_trust.h"

namespace varnock::release {

namespace {

std::string now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// The holder's words: one line of at most 512 bytes, whatever the file holds.
std::string holder_of(int fd) {
  char text[512];
  ssize_t n;
  while ((n = ::pread(fd, text, sizeof text, 0)) < 0 && errno == EINTR) {
  }
  std::string said(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  said = said.substr(0, said.find('\n'));
  for (char& c : said)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return said.empty() ? std::string("a run that has not yet said who it is") : said;
}

}  // namespace

Result<SiteLock, std::string> SiteLock::take(const std::filesystem::path& site, std::string_view doing) {
  if (::mkdir(site.c_str(), 0755) == 0) {
    if (::chmod(site.c_str(), 0755) != 0) return fail(site.string() + std::string(" cannot be set to 0755 (") + std::strerror(errno) + ")");
  } else if (errno != EEXIST) {
    return fail(std::string("the site folder ") + site.string() + std::string(" cannot be made (") + std::strerror(errno) + ")");
  }
  Fd folder(::open(site.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return fail(std::string("the site ") + site.string() + " is not a folder");
  const std::filesystem::path path = site / kSiteLockName;
  // Non-blocking: a FIFO planted under the name must not hold the open.
  Fd fd(::openat(folder.get(), kSiteLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return fail(std::string("the site's lock file ") + path.string() + std::string(" cannot be opened (") + std::strerror(errno) + ")");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string("the site's lock file ") + path.string() + " is not a file");
  // Whoever may open the file may hold the lock and keep every release out.
  auto why = why_others_can_read(fd.get());
  if (!why) why = why_others_can_change(fd.get());
  if (why) return fail(std::string("the site's lock file ") + path.string() + " " + *why + ": no other account may open it (chmod 600)");

  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(std::string("the site ") + site.string() + " is being written by another run: " + holder_of(fd.get()) +
                  "; nothing was written");
    }
    return fail(std::string("the site's lock file ") + path.string() + std::string(" cannot be locked (") + std::strerror(errno) + ")");
  }
  const std::string holder = "pid " + std::to_string(::getpid()) + " (varnock-release " + std::string(doing) + ") since " + now_text() + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), holder.data(), holder.size(), 0) != static_cast<ssize_t>(holder.size())) {
    return fail(std::string("the site's lock file ") + path.string() + std::string(" cannot be written (") + std::strerror(errno) + ")");
  }
  return SiteLock(std::move(fd));
}

SiteLock::~SiteLock() {
  if (fd_.get() >= 0) (void)!::ftruncate(fd_.get(), 0);
}

}  // namespace varnock::release
