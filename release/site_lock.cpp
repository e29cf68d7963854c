/*
 * Takes the site's write lock: it makes the site folder if needed, opens it without following a
 * link, and holds a lock file inside it for the life of the SiteLock, whose destructor empties
 * that file.
 */
#include "release/site_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "release/lock_holder.h"

namespace varnock::release {

Result<SiteLock, std::string> SiteLock::take(const std::filesystem::path& site, std::string_view doing) {
  if (::mkdir(site.c_str(), 0755) == 0) {
    if (::chmod(site.c_str(), 0755) != 0) return fail(site.string() + std::string(" cannot be set to 0755 (") + std::strerror(errno) + ")");
  } else if (errno != EEXIST) {
    return fail(std::string("the site folder ") + site.string() + std::string(" cannot be made (") + std::strerror(errno) + ")");
  }
  Fd folder(::open(site.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A failed open, whether from a link, a missing folder or another error, is reported as not a
  // folder.
  if (folder.get() < 0) return fail(std::string("the site ") + site.string() + " is not a folder");
  auto fd = take_lock_file(folder.get(), kSiteLockName, "the site's lock file " + (site / kSiteLockName).string(), doing,
                           "the site " + site.string() + " is being written by another run: ", "; nothing was written");
  if (!fd) return fail(fd.error());
  return SiteLock(std::move(*fd));
}

SiteLock::~SiteLock() {
  // The lock file is truncated rather than removed, and the truncate's result is discarded.
  if (fd_.get() >= 0) (void)!::ftruncate(fd_.get(), 0);
}

}  // namespace varnock::release
