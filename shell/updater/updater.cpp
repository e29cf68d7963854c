#include "updater/updater.h"

namespace varnock::updater {

bool run_update_helper_mode(const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  return args[1] == "--varnock-update-helper" || args[1] == "--varnock-update-recover";
}

// Least body until the update cycle lands.
void run_updater(platform::AppHandle, std::filesystem::path, const UpdateLane&) {}

}  // namespace varnock::updater
