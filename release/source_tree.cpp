#include "release/source_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/path_trust.h"
#include "release/child_process.h"

namespace varnock::release {

namespace {

constexpr std::size_t kMaxNamed = 3;

bool is_commit_hash(const std::string& text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Git (since 2.35.2) refuses a checkout whose top folder or git folder another account owns, with a
// line of its own that a release would otherwise follow with "not a git checkout". The owner, when
// git may be refusing for that.
std::optional<uid_t> other_owner(const std::filesystem::path& source) {
  for (const std::filesystem::path& item : {source, source / ".git"}) {
    struct stat st {};
    if (::lstat(item.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return st.st_uid;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string, std::string> clean_commit(const std::filesystem::path& source) {
  const std::string tree = source.string();
  const std::string not_traced =
      std::string("the source tree ") + tree + " is not the top of a git checkout with a commit: a release names the commit it is built from";
  // The top folder and HEAD, one a line.
  const ProgramOutput head = program_output({"git", "-C", tree, "rev-parse", "--show-toplevel", "HEAD"}, 8192);
  const std::string unread = std::string("the source tree ") + tree + " cannot be read: ";
  if (head.start_error == ENOENT) {
    return fail(unread + "git not found (install git, or put it on PATH): a release names the commit it is built from");
  }
  if (head.start_error != 0) return fail(unread + "git cannot be started (" + std::strerror(head.start_error) + ")");
  if (head.status != 0) {
    if (auto owner = other_owner(source)) {
      return fail(unread + "git refuses this checkout: it belongs to " + user_name(*owner) + ", not to " + user_name(::geteuid()) +
                  " (release as its owner, or from a checkout of your own)");
    }
    return fail(not_traced);
  }
  const std::size_t line = head.output.find('\n');
  if (line == std::string::npos) return fail(not_traced);
  std::error_code a, b;
  if (!std::filesystem::equivalent(head.output.substr(0, line), source, a) || a || b) return fail(not_traced);
  std::string commit = head.output.substr(line + 1);
  if (!commit.empty() && commit.back() == '\n') commit.pop_back();
  if (!is_commit_hash(commit)) return fail(not_traced);

  // Without taking git's optional locks: a look must not write into the tree's index.
  const ProgramOutput status = program_output(
      {"git", "--no-optional-locks", "-C", tree, "status", "--porcelain=v1", "-z", "--untracked-files=normal"}, 65536);
  if (status.status != 0) return fail(std::string("git cannot tell whether the source tree ") + tree + " has uncommitted changes");
  if (status.output.empty()) return commit;
  // Entries are "XY path", NUL-ended; a rename or copy is followed by its former path.
  std::vector<std::string> changed;
  for (std::size_t at = 0; at < status.output.size();) {
    const std::size_t end = std::min(status.output.find('\0', at), status.output.size());
    const std::string entry = status.output.substr(at, end - at);
    at = end + 1;
    if (entry.size() < 4) continue;
    changed.push_back(entry.substr(0, 2) == "??" ? entry.substr(3) + " (untracked)" : entry.substr(3));
    if (entry[0] == 'R' || entry[0] == 'C') at = std::min(status.output.find('\0', at), status.output.size()) + 1;
  }
  std::string named;
  for (std::size_t i = 0; i < changed.size() && i < kMaxNamed; ++i) named += (i ? ", " : "") + changed[i];
  if (changed.size() > kMaxNamed) named += " and " + std::to_string(changed.size() - kMaxNamed) + " more";
  return fail(std::string("the source tree ") + tree + " has uncommitted changes (" + named +
              "): commit them, so that the release names what it is built from");
}

}  // namespace varnock::release
