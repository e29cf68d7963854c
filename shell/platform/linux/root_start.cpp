#include "platform/linux/root_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/path_trust.h"
#include "base/taken_folder.h"
#include "platform/linux/website_data_folder.h"

namespace varnock::platform::linux_impl {

namespace {

namespace fs = std::filesystem;

bool is_below(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// The highest folder or link from `from` down to `path` (as far as it exists) that belongs to
// neither `me` nor root: whoever owns it can change or replace everything below it. Where `from` does
// not exist, the nearest existing folder above it is judged in its place. What lies above `from`
// (the folders a home stands in) is the machine's layout, not the start's to judge: a home in a
// folder another account made runs as any other. What root left in a user's folders the later
// checks give back.
std::optional<ForeignFolder> foreign_on_the_way(const fs::path& path, const fs::path& from, uid_t me) {
  const fs::path normal = path.lexically_normal();
  fs::path at = normal.root_path();
  const auto foreign = [me](uid_t owner) { return owner != me && owner != 0; };
  std::optional<ForeignFolder> nearest_above;
  for (const auto& part : normal.relative_path()) {
    if (part.empty()) continue;
    at /= part;
    const bool judged = !is_below(from, at);
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) return judged ? std::nullopt : nearest_above;
    std::optional<ForeignFolder> verdict;
    if (S_ISLNK(st.st_mode) && foreign(st.st_uid)) {
      verdict = ForeignFolder{at.string(), st.st_uid};
    } else if (::stat(at.c_str(), &st) != 0) {
      return judged ? std::nullopt : nearest_above;
    } else if (foreign(st.st_uid)) {
      verdict = ForeignFolder{at.string(), st.st_uid};
    }
    if (!judged) {
      nearest_above = verdict;
    } else if (verdict) {
      return verdict;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ForeignFolder> foreign_folder(const std::string& identifier, uid_t euid,
                                            const std::function<const char*(const char*)>& env) {
  const auto absolute = [&](const char* name) -> std::optional<fs::path> {
    const char* v = env(name);
    if (!v || v[0] != '/') return std::nullopt;
    return fs::path(v);
  };
  const auto home = absolute("HOME");
  std::vector<fs::path> places;
  if (home) places.push_back(*home);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "LOCALAPPDATA"})
    if (auto p = absolute(name)) places.push_back(*p);
  // The program's own folders in them: the website data, the cache, the updater's.
  const std::string home_text = home ? home->string() : std::string();
  const std::string data = website_data_folder(identifier, env("XDG_DATA_HOME"), home ? home_text.c_str() : nullptr);
  if (!data.empty()) places.emplace_back(data);
  if (auto cache = absolute("XDG_CACHE_HOME")) places.push_back(*cache / identifier);
  else if (home) places.push_back(*home / ".cache" / identifier);
  if (auto local = absolute("LOCALAPPDATA")) places.push_back(*local / identifier);
  const auto in_home = [&](const fs::path& p) { return home && (p.lexically_normal() == home->lexically_normal() || is_below(p, *home)); };
  for (const auto& place : places) {
    auto found = foreign_on_the_way(place, in_home(place) ? *home : place, euid);
    if (!found) continue;
    found->in_own_home = home && is_below(found->path, *home) && !foreign_on_the_way(*home, *home, euid);
    return found;
  }
  return std::nullopt;
}

std::string foreign_folder_line(const ForeignFolder& folder, uid_t euid, bool sudo) {
  const std::string name = user_name(folder.owner);
  const std::string me = euid == 0 ? std::string("root") : user_name(euid);
  const std::string start = "Varnock does not start as " + me + " in another account's folders: " + folder.path +
                            " belongs to " + name;
  // Another account's folder in the user's own home: the user's data is kept only in folders of the
  // user's own; its owner, or whoever has sudo, takes it out.
  if (folder.in_own_home)
    return start + ". Its owner " + name + " can remove it, or whoever has sudo, with: sudo rm -r " +
           shell_word(folder.path);
  return start + "; start Varnock as " + name + (sudo ? ", without sudo." : ".");
}

std::optional<int> refuse_start_in_another_accounts_folders(const std::string& identifier,
                                                            const std::string& start_line) {
  const uid_t me = ::geteuid();
  auto found = foreign_folder(identifier, me, [](const char* name) { return std::getenv(name); });
  if (!found) return std::nullopt;
  const char* sudo_user = std::getenv("SUDO_USER");
  const bool sudo = me == 0 || (sudo_user && *sudo_user);
  std::fprintf(stderr, "%s\n%s\n", start_line.c_str(), foreign_folder_line(*found, me, sudo).c_str());
  std::fflush(stderr);
  return kAnotherAccountsFolderStatus;
}

}  // namespace varnock::platform::linux_impl
