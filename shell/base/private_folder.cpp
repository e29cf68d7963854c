#include "base/private_folder.h"

#include <sys/stat.h>

#include <cerrno>

namespace varnock {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::error_code make_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return last_error();
  // The umask can only take bits away; setting the mode again makes it exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) return last_error();
  return {};
}

std::error_code make_private_folders(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto ec = make_private_folders(parent)) return ec;
  }
  auto ec = make_private_folder(path);
  // Made meanwhile by someone else: fine when it is a folder.
  if (ec == std::errc::file_exists && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return ec;
}

}  // namespace varnock
