#include "updater/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/process.h"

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

bool wait_while_update_installs(const std::filesystem::path& updater_dir, std::chrono::milliseconds limit,
                                std::chrono::milliseconds poll) {
  // A process running from a helper copy itself would wait for its own end.
  if (auto self = platform::processes()->current_executable(); self && self->parent_path() == updater_dir) return false;
  if (!update_helper_running(updater_dir)) return false;
  std::fprintf(stderr, "updater: an update is being installed; starting once it is done\n");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (update_helper_running(updater_dir) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(poll);
  return true;
}

void hand_over_to_installed_program(const std::vector<std::string>& args) {
  const UpdateLane* lane = build_update_lane();
  if (!lane || args.empty()) return;
  auto base = local_app_data_folder();
  if (!base) return;
  const std::filesystem::path updater_dir = *base / lane->identifier / "Updater";
  // The helper waits for its application at most that long, then swaps in moments.
  const auto limit = update_delays().parent_exit_limit + std::chrono::seconds(30);
  if (!wait_while_update_installs(updater_dir, limit, std::chrono::milliseconds(100))) return;
  // The swap may have put another version at the path this copy started from (and this copy in the
  // backup folder): that one is the installed program, and it takes this start's place.
  auto procs = platform::processes();
  auto started = procs->current_executable();
  auto image = procs->running_image();
  if (!started || !image) return;
  struct stat installed, running;
  if (::stat(started->c_str(), &installed) != 0 || ::stat(image->c_str(), &running) != 0) return;
  if (installed.st_dev == running.st_dev && installed.st_ino == running.st_ino) return;
  std::vector<std::string> argv_store = args;
  argv_store[0] = started->string();
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stderr);
  ::execv(started->c_str(), argv.data());
  std::fprintf(stderr, "updater: the installed program could not be started in this one's place\n");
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
