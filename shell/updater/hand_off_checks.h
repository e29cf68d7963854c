#pragma once
// The checks the update helper makes on the folders of an installation. The update round makes
// them too, before the application quits for the helper: a folder the helper would refuse then ends
// the installation while the program still runs, and nothing is handed over.
#include <filesystem>
#include <optional>

#include "updater/update_lane.h"

namespace varnock::updater {

// What the helper checks before it registers its sign-in entry: the folders are the ones of the
// updater folder `updater_dir`, each passes the safe-path rule, and `app` is an accepted install
// location. The first refusal, naming the folder, or none.
std::optional<UnsafePath> check_hand_off_paths(const std::filesystem::path& updater_dir, const std::filesystem::path& app,
                                               const std::filesystem::path& staged, const std::filesystem::path& previous,
                                               const std::filesystem::path& staging, const UpdateLane& lane);

// What the helper checks again right before the swap: the folders it renames, and the one that
// receives the installation, pass the safe-path rule.
std::optional<UnsafePath> check_swap_folders(const std::filesystem::path& app, const std::filesystem::path& staged,
                                             const std::filesystem::path& previous);

// Both, in the helper's order.
std::optional<UnsafePath> check_hand_off_folders(const std::filesystem::path& updater_dir,
                                                 const std::filesystem::path& app, const std::filesystem::path& staged,
                                                 const std::filesystem::path& previous,
                                                 const std::filesystem::path& staging, const UpdateLane& lane);

}  // namespace varnock::updater
