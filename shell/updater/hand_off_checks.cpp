#include "updater/hand_off_checks.h"

#include <sys/stat.h>

#include <variant>

#include "updater/install_location.h"
#include "updater/update_helper.h"

namespace varnock::updater {
namespace fs = std::filesystem;

std::optional<UnsafePath> check_hand_off_paths(const fs::path& updater_dir, const fs::path& app, const fs::path& staged,
                                               const fs::path& previous, const fs::path& staging,
                                               const UpdateLane& lane) {
  // Every path is compared component by component; "." and ".." would defeat that.
  for (const fs::path* p : {&app, &staged, &previous, &staging})
    if (!is_normalised_absolute(*p)) return UnsafePath{*p, "is not a plain absolute path"};
  if (auto unsafe = find_unsafe_path(updater_dir)) return unsafe;
  if (staging.parent_path() != updater_dir || !is_unpack_dir_name(staging.filename().string()))
    return UnsafePath{staging, "is not a staging folder of " + updater_dir.string()};
  if (auto unsafe = find_unsafe_path(staging)) return unsafe;
  if (staged != staging / lane.app_name) return UnsafePath{staged, "is not the staged release of " + staging.string()};
  if (auto unsafe = find_unsafe_path(staged)) return unsafe;
  if (previous != updater_dir / "previous" / lane.app_name)
    return UnsafePath{previous, "is not the backup place of " + updater_dir.string()};
  const fs::path program = app / lane.exe_name;
  if (auto unsafe = find_unsafe_path(program)) return unsafe;
  if (auto verdict = check_install_location(program, lane, updater_dir); !std::holds_alternative<fs::path>(verdict))
    return UnsafePath{app, "cannot be updated (" + std::get<std::string>(verdict) + ")"};
  return std::nullopt;
}

std::optional<UnsafePath> check_swap_folders(const fs::path& app, const fs::path& staged, const fs::path& previous) {
  if (auto unsafe = find_unsafe_path(app)) return unsafe;
  if (auto unsafe = find_unsafe_path(staged)) return unsafe;
  const fs::path backups = previous.parent_path();
  if (backups.empty()) return UnsafePath{previous, "has no parent folder"};
  if (auto unsafe = find_unsafe_path(backups)) return unsafe;
  struct stat st {};
  if (::stat(previous.c_str(), &st) == 0) return find_unsafe_path(previous);
  return std::nullopt;
}

std::optional<UnsafePath> check_hand_off_folders(const fs::path& updater_dir, const fs::path& app, const fs::path& staged,
                                                 const fs::path& previous, const fs::path& staging,
                                                 const UpdateLane& lane) {
  if (auto refused = check_hand_off_paths(updater_dir, app, staged, previous, staging, lane)) return refused;
  return check_swap_folders(app, staged, previous);
}

}  // namespace varnock::updater
