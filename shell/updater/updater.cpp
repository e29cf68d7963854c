#include "updater/updater.h"

#include "updater/install_location.h"
#include "updater/update_helper.h"

namespace varnock::updater {

bool run_update_helper_mode(const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  if (args[1] == kRecoverFlag) {
    (void)run_recovery_mode(args);
    return true;
  }
  if (args[1] == kHelperFlag) {
    (void)run_helper_mode(args);
    return true;
  }
  return false;
}

// Least body until the update cycle lands.
void run_updater(platform::AppHandle, std::filesystem::path, const UpdateLane&) {}

}  // namespace varnock::updater
