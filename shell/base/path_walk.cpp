/*
 * Follows a path one name at a time through O_PATH descriptors, keeping a queue of names still to
 * walk. `walk_before` fills the queue from the path, and again from each link's target, which goes
 * ahead of whatever remained. `walk_path` moves an open folder descriptor and its walked path `at`
 * forward together, and opens each name with O_NOFOLLOW beside that descriptor. It stops at the
 * last name and hands back its folder still open.
 */
#include "base/path_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string_view>

#include "base/path_trust.h"

namespace varnock {
namespace {

// The most links one walk follows, as the kernel's lookup.
constexpr int kMaxLinks = 40;

// Puts the names of `path` before the ones still to walk; a path ending in "/" or "." names a
// folder, which the "." kept at its end stands for.
void walk_before(std::deque<std::string>& rest, std::string_view path) {
  // Example: "a//b/" yields "a", a skipped empty name, "b", then a last empty name, so the queue
  // gets a, b, "."; "/x" yields only x.
  std::deque<std::string> names;
  std::string_view last;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    last = path.substr(start, end - start);
    if (!last.empty() && last != ".") names.emplace_back(last);
    start = end + 1;
  }
  if (last.empty() || last == ".") names.emplace_back(".");
  rest.insert(rest.begin(), names.begin(), names.end());
}

std::filesystem::path entered(const std::filesystem::path& folder, const std::string& name) {
  if (name == ".") return folder;
  // At the root, ".." stays the root, as it does for the kernel.
  if (name == "..") return folder.has_relative_path() ? folder.parent_path() : folder;
  return folder / name;
}

}  // namespace

bool may_follow_link(const struct stat& link, int folder) {
  // The effective user's own links and root's are always taken; any other link only when no other
  // account could change the holding folder, with sticky folders counted as open.
  if (link.st_uid == ::geteuid() || link.st_uid == 0) return true;
  return !why_others_can_change(folder, process_path_trust(), StickyFolders::are_open_to_others);
}

Result<WalkedPlace, WalkRefusal> walk_path(const std::filesystem::path& chosen, const FolderCheck& enter) {
  const std::string& path = chosen.native();
  const auto refuse = [](int code, std::filesystem::path item, std::string reason = {}) {
    return fail(WalkRefusal{code, std::move(item), reason.empty() ? std::string(std::strerror(code)) : std::move(reason)});
  };
  if (path.empty()) return refuse(ENOENT, chosen);
  std::filesystem::path at = path.front() == '/' ? "/" : ".";
  Fd folder(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return refuse(errno, at);
  if (enter)
    if (auto why = enter(folder.get())) return refuse(EACCES, at, std::move(*why));
  std::deque<std::string> rest;
  walk_before(rest, path);
  int links = 0;
  for (;;) {
    // The queue is never empty here: every path passed to `walk_before` adds at least one name,
    // and a folder is entered only while names remain.
    std::string name = std::move(rest.front());
    rest.pop_front();
    const std::filesystem::path item = entered(at, name);
    // The entry itself, never what it points at: the link checked is the link read.
    Fd entry(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) {
      const int err = errno;
      // A missing last name is a place with no `existing`, so the caller can create it; a missing
      // name anywhere earlier is ENOENT.
      if (err == ENOENT && rest.empty())
        return WalkedPlace{std::move(folder), std::move(at), std::move(name), std::nullopt};
      return refuse(err, item);
    }
    struct stat st{};
    if (::fstat(entry.get(), &st) != 0) return refuse(errno, item);
    if (S_ISLNK(st.st_mode)) {
      if (!may_follow_link(st, folder.get()))
        return refuse(EACCES, item, "is a symbolic link that another account could have made");
      // The 41st link of one walk is refused with ELOOP.
      if (++links > kMaxLinks) return refuse(ELOOP, item);
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(entry.get(), "", target, sizeof target);
      if (n < 0) return refuse(errno, item);
      if (n == 0) return refuse(ENOENT, item);
      // A target that fills the whole buffer may have been cut short.
      if (static_cast<std::size_t>(n) >= sizeof target) return refuse(ENAMETOOLONG, item);
      if (target[0] == '/') {
        folder = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return refuse(errno, "/");
        at = "/";
        if (enter)
          if (auto why = enter(folder.get())) return refuse(EACCES, at, std::move(*why));
      }
      // A relative target is read from the folder that holds the link, which is still `folder`.
      walk_before(rest, std::string_view(target, static_cast<std::size_t>(n)));
      continue;
    }
    // For "a/" the queue is a, "."; once a is entered, "." opens a itself, and the place is a's
    // descriptor with the name ".".
    if (rest.empty()) return WalkedPlace{std::move(folder), std::move(at), std::move(name), st};
    if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, item);
    if (enter)
      if (auto why = enter(entry.get())) return refuse(EACCES, item, std::move(*why));
    folder = std::move(entry);
    at = item;
  }
}

}  // namespace varnock
