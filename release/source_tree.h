#pragma once
// What a release is built from, so that its archive can be traced back: the source tree's commit.
// The tree must be a git checkout (its top folder) with nothing uncommitted: no tracked file changed
// or staged, and no untracked file that git does not ignore. Otherwise two archives could carry one
// version and one commit with different contents.
#include <filesystem>
#include <string>

#include "base/result.h"

namespace varnock::release {

// The commit (HEAD's full hash), or one line saying why the tree cannot be traced.
Result<std::string, std::string> clean_commit(const std::filesystem::path& source);

}  // namespace varnock::release
