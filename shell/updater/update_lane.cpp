#include "updater/update_lane.h"

namespace varnock::updater {

// Least bodies until the release lanes land: no lane, so no update checks.
const UpdateLane* select_update_lane(const std::string&, const std::string&, const std::string&) {
  return nullptr;
}

Result<std::filesystem::path> ensure_updater_dir(const std::filesystem::path&, const UpdateLane&) {
  return fail("no updater folder");
}

}  // namespace varnock::updater
