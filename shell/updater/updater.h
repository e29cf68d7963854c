#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/app_framework.h"
#include "updater/update_lane.h"

namespace varnock::updater {

// Runs the update helper or the recovery mode when args[1] names one (exactly); answers whether it did.
bool run_update_helper_mode(const std::vector<std::string>& args);

// A start while a helper or recovery process installs an update: waits (bounded) until none runs;
// answers whether it waited.
bool wait_while_update_installs(const std::filesystem::path& updater_dir, std::chrono::milliseconds limit,
                                std::chrono::milliseconds poll);
// Called first at a normal start: during an update, waits for it, then replaces this process with
// the program now installed where this one was started from, when that is another file.
void hand_over_to_installed_program(const std::vector<std::string>& args);

// Body of the thread "varnock-updater": checks, sleeps, checks again for the life of the process.
void run_updater(platform::AppHandle app, std::filesystem::path work_dir, const UpdateLane& lane);

}  // namespace varnock::updater
