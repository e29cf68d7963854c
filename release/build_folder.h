#pragma once
// The folder a release is built in. The command owns it: it holds the commit's files, exported as
// `git archive` gives them (nothing untracked or ignored, whatever the checkout holds), and the
// build of them, and one release at a time uses it. Its lock is held for as long as the release and
// whatever it started run (see child_process.h): a second release is refused at once with the
// holder's words, as a second run on a site is. Another account that could change the folder could
// change the program, so such a folder is refused.
//
// Inside: tree/ (the exported commit), program/ (the build of it) and the lock file. The tree is
// brought to the commit file by file: a file whose bytes and mode did not change keeps its time,
// so the build redoes only what the commit changed, and a file the commit no longer holds is gone.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace varnock::release {

inline constexpr const char* kBuildLockName = ".varnock-release-build.lock";

class BuildFolder {
 public:
  // Takes the folder (made when missing) for `doing` (such as "release 0.1.62").
  static Result<BuildFolder, std::string> take(const std::filesystem::path& folder, std::string_view doing);

  // Makes tree() hold exactly what `commit` of the checkout `source` holds.
  Status export_commit(const std::filesystem::path& source, const std::string& commit);

  std::filesystem::path tree() const { return folder_ / "tree"; }
  std::filesystem::path program() const { return folder_ / "program"; }

  BuildFolder(BuildFolder&&) noexcept = default;
  BuildFolder& operator=(BuildFolder&&) noexcept = default;
  ~BuildFolder();  // forgets the holder's words, then lets go

 private:
  BuildFolder(std::filesystem::path folder, Fd lock) : folder_(std::move(folder)), lock_(std::move(lock)) {}
  std::filesystem::path folder_;
  Fd lock_;
};

}  // namespace varnock::release
