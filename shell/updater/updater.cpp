#include "updater/updater.h"

#include <cstdio>
#include <thread>

#include "updater/install_location.h"
#include "updater/update_cycle.h"
#include "updater/update_delays.h"
#include "updater/update_helper.h"

namespace varnock::updater {

bool run_update_helper_mode(const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  if ((args[1] == kRecoverFlag || args[1] == kHelperFlag) && !build_update_lane()) {
    std::fprintf(stderr, "updater helper: this system has no release lane\n");
    return true;
  }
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

void run_updater(platform::AppHandle app, std::filesystem::path work_dir, const UpdateLane& lane) {
  const CycleSteps steps = default_cycle_steps();
  for (;;) {
    if (run_update_round(app, work_dir, lane, steps) == RoundEnd::NoRandom) {
      std::fprintf(stderr, "updater: the system random source failed; no further update checks\n");
      return;
    }
    std::this_thread::sleep_for(update_delays().between_rounds);
  }
}

}  // namespace varnock::updater
