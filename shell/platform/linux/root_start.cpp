#include "platform/linux/root_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/path_trust.h"
#include "platform/linux/website_data_folder.h"

namespace varnock::platform::linux_impl {

namespace {

// The owner of `path`, or of the nearest folder above it that exists: what a start that makes
// `path` would write into. Links are followed as the start would follow them.
std::optional<ForeignFolder> nearest_owner(const std::filesystem::path& path) {
  std::filesystem::path at = path.lexically_normal();
  for (;;) {
    struct stat st{};
    if (::stat(at.c_str(), &st) == 0) return ForeignFolder{at.string(), st.st_uid};
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;  // nothing would be made there either
    const std::filesystem::path up = at.parent_path();
    if (up == at || up.empty()) return std::nullopt;
    at = up;
  }
}

}  // namespace

std::optional<ForeignFolder> foreign_folder_for_root(const std::string& identifier, uid_t euid,
                                                     const std::function<const char*(const char*)>& env) {
  if (euid != 0) return std::nullopt;
  const auto absolute = [&](const char* name) -> std::optional<std::filesystem::path> {
    const char* v = env(name);
    if (!v || v[0] != '/') return std::nullopt;
    return std::filesystem::path(v);
  };
  const auto home = absolute("HOME");
  std::vector<std::filesystem::path> places;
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
  for (const auto& place : places) {
    auto found = nearest_owner(place);
    if (found && found->owner != 0) return found;
  }
  return std::nullopt;
}

std::string root_start_line(const ForeignFolder& folder) {
  const std::string name = user_name(folder.owner);
  return "Varnock does not start as root in another account's folders: " + folder.path + " belongs to " + name +
         "; start Varnock as " + name + ", without sudo.";
}

std::optional<int> refuse_root_in_another_accounts_folders(const std::string& identifier) {
  auto found = foreign_folder_for_root(identifier, ::geteuid(), [](const char* name) { return std::getenv(name); });
  if (!found) return std::nullopt;
  std::fprintf(stderr, "%s\n", root_start_line(*found).c_str());
  std::fflush(stderr);
  return kRootInAnotherAccountsFolderStatus;
}

}  // namespace varnock::platform::linux_impl
