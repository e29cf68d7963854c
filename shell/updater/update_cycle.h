#pragma once
// The updater thread's rounds: check the signed catalog, offer a newer release in the page's update
// sheet, and on "Install and Relaunch" download, stage, re-check and hand over to the helper.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/app_framework.h"
#include "updater/catalog.h"
#include "updater/download.h"
#include "updater/hand_off_checks.h"
#include "updater/high_water.h"
#include "updater/install_location.h"
#include "updater/staging.h"
#include "updater/update_error.h"
#include "updater/update_helper.h"
#include "updater/update_lane.h"

namespace varnock::updater {

inline constexpr const char* kLeaderboardOpenReason = "A leaderboard window is open. Close it before updating.";
inline constexpr const char* kCancelledReason = "The update was cancelled.";

// The operations a round calls; the product uses the real ones, tests replace some.
struct CycleSteps {
  std::function<std::optional<std::string>()> transport = select_update_transport;
  std::function<Result<std::string, UpdateError>(const std::optional<std::string>&, const UpdateLane&,
                                                 const std::filesystem::path&)>
      fetch = fetch_catalog;
  std::function<Result<Offer, UpdateError>(std::string_view, const UpdateLane&, std::string_view, std::uint64_t,
                                           const HighWater&)>
      accept = accept_update_offer;
  std::function<Result<Offer, UpdateError>(std::string_view, const UpdateLane&, std::uint64_t)> verify =
      verify_signed_catalog;
  // The running program's file; empty when it cannot be found.
  std::function<std::filesystem::path()> program_path;
  std::function<InstallVerdict(const std::filesystem::path&, const UpdateLane&, const std::filesystem::path&)>
      check_location = check_install_location;
  std::function<Result<void, UpdateError>(const std::optional<std::string>&, const Offer&,
                                          const std::filesystem::path&, DownloadProgress&)>
      download = download_update;
  std::function<Result<void, UpdateError>(const std::filesystem::path&, const Offer&, const UpdateLane&)>
      verify_download = verify_downloaded_archive;
  std::function<Result<std::filesystem::path, UpdateError>(const std::filesystem::path&, const Offer&,
                                                           const UpdateLane&, const std::filesystem::path&)>
      stage = verify_update_archive;
  // Every check the helper will make on the folders (updater folder, installation, staged release,
  // backup place, staging folder), made before the application quits for it.
  std::function<std::optional<UnsafePath>(const std::filesystem::path&, const std::filesystem::path&,
                                          const std::filesystem::path&, const std::filesystem::path&,
                                          const std::filesystem::path&, const UpdateLane&)>
      check_folders = check_hand_off_folders;
  std::function<Result<void, UpdateError>(const std::filesystem::path&, const std::filesystem::path&,
                                          const std::filesystem::path&, const std::filesystem::path&)>
      hand_off = hand_off_to_update_helper;
};

CycleSteps default_cycle_steps();

enum class RoundEnd {
  CheckFailed,       // catalog, offer or high-water step refused
  SheetNotReady,     // the page never reported its sheet
  Later,             // the organizer declined
  HandedOff,         // the helper took over; the application was asked to exit
  ChannelClosed,     // no sender is left
  NoRandom,          // the system random source failed: the thread stops
  TransactionPending,  // an earlier install transaction waits for its settling: nothing offered
};

// One round, steps 1 to 12, and the slot emptied at its end (the caller sleeps).
RoundEnd run_update_round(const platform::AppHandle& app, const std::filesystem::path& updater_dir,
                          const UpdateLane& lane, const CycleSteps& steps);

// Removes left-overs of earlier runs: downloads, temporary catalogs, staging folders without a journal;
// settles a transaction whose helper ended before its swap began, with the helper copy made for it;
// keeps the sign-in entry of one that must wait for the sign-in recovery (with a fresh helper copy
// when none is left); and, once no journal a recovery could settle is left, removes the entry and the
// helper copies no process runs. Answers whether a transaction is still pending. A journal that no
// recovery would settle now is named in the log once and pending for nothing; it keeps the copies and
// the entry while what refuses it can be put right, and gets neither when nothing can settle it (it
// cannot be read, or it names another installation's places).
bool clean_updater_folder(const std::filesystem::path& updater_dir);
// Whether some process runs a helper copy in the updater folder (a helper or a recovery).
bool update_helper_running(const std::filesystem::path& updater_dir);

// "later" or "install" exactly: the label of the sheet button the test setting presses.
std::optional<std::string> test_answer_label(const char* value);

}  // namespace varnock::updater
