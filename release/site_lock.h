#pragma once
// One writer at a time on a site folder: `release` and `refresh` hold an exclusive lock on the
// site's own lock file from reading the catalog they replace to saying done. The file sits in the
// site folder beside the hosts' folders (never uploaded); it is the user's alone (no other account
// may open it, so none can hold it), made and opened without following a link, and names its holder
// while it is held. A second run is refused at once with the holder's words.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace varnock::release {

inline constexpr const char* kSiteLockName = ".varnock-release.lock";

class SiteLock {
 public:
  // Takes the lock of `site` (made, 0755, when missing) for `doing` (such as "release 0.1.62").
  static Result<SiteLock, std::string> take(const std::filesystem::path& site, std::string_view doing);

  SiteLock(SiteLock&&) noexcept = default;
  SiteLock& operator=(SiteLock&&) noexcept = default;
  ~SiteLock();  // forgets the holder's words, then lets go

 private:
  explicit SiteLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace varnock::release
