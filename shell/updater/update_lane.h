#pragma once
// The compiled-in release lanes and the updater's work folder.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace varnock::updater {

struct UpdateLane {
  std::string product;  // application identifier
  std::string os;
  std::string arch;
  std::string app_folder;  // folder of the lane inside the user's local application data folder
};

// The lane for this identifier, operating system and processor, or none.
const UpdateLane* select_update_lane(const std::string& identifier, const std::string& os,
                                     const std::string& arch);

// The "Updater" folder inside the lane's application folder inside `base`, made where missing.
Result<std::filesystem::path> ensure_updater_dir(const std::filesystem::path& base, const UpdateLane& lane);

}  // namespace varnock::updater
