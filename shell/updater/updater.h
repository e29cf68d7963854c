#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/app_framework.h"
#include "updater/update_lane.h"

namespace varnock::updater {

// Runs the update helper or the recovery mode when args[1] names one (exactly); answers whether it did.
bool run_update_helper_mode(const std::vector<std::string>& args);

// Body of the thread "varnock-updater": checks, sleeps, checks again for the life of the process.
void run_updater(platform::AppHandle app, std::filesystem::path work_dir, const UpdateLane& lane);

}  // namespace varnock::updater
