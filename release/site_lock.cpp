#include "release/site_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path_trust.h"
#include "release/lock_holder.h"

namespace varnock::release {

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
      return fail(std::string("the site ") + site.string() + " is being written by another run: " + lock_holder_of(fd.get()) +
                  "; nothing was written");
    }
    return fail(std::string("the site's lock file ") + path.string() + std::string(" cannot be locked (") + std::strerror(errno) + ")");
  }
  const std::string holder = lock_holder_line(doing);
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), holder.data(), holder.size(), 0) != static_cast<ssize_t>(holder.size())) {
    return fail(std::string("the site's lock file ") + path.string() + std::string(" cannot be written (") + std::strerror(errno) + ")");
  }
  return SiteLock(std::move(fd));
}

SiteLock::~SiteLock() {
  if (fd_.get() >= 0) (void)!::ftruncate(fd_.get(), 0);
}

}  // namespace varnock::release
