#pragma once
// The install transaction: its journal "transaction.json", the folder swap that the helper performs
// under it, and the settling that undoes or completes an interrupted swap.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updater/update_error.h"
#include "updater/update_lane.h"

namespace varnock::updater {

inline constexpr const char* kJournalFile = "transaction.json";
// The variable the installed program never inherits from the updater.
inline constexpr const char* kTestAnswerVariable = "VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER";

struct Journal {
  Journal() = default;
  Journal(std::filesystem::path app, std::filesystem::path new_, std::filesystem::path previous, bool had_previous,
          std::uint8_t phase, std::filesystem::path older = {}, std::string installs = {})
      : app(std::move(app)), new_(std::move(new_)), previous(std::move(previous)), had_previous(had_previous),
        phase(phase), older(std::move(older)), installs(std::move(installs)) {}
  std::filesystem::path app;       // the installation folder being replaced
  std::filesystem::path new_;      // the staged copy that replaces it
  std::filesystem::path previous;  // receives the replaced installation
  bool had_previous = false;       // `previous` existed when the transaction began
  std::uint8_t phase = 0;          // the step announced last, 0..4
  // Where this transaction keeps the backup of an earlier update during its swap; empty in the
  // journals of versions that kept it beside `previous` under one name for every transaction.
  std::filesystem::path older;
  // Which folder the swap puts in place of `app` (`folder_identity` of `new_` when the swap began):
  // settling undoes only what this transaction installed, never a later update's. Empty in the
  // journals of versions that did not record it (and in the hand-off's), whose settling undoes what
  // it finds.
  std::string installs;
  friend bool operator==(const Journal&, const Journal&) = default;
};

// `path` with its extension (after the final name's last point, unless that point starts the name)
// replaced by `ext`, or `ext` appended after a point.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext);
// Where the backup of an earlier update waits during the swap of the transaction staged in `staging`:
// beside `previous`, its name followed by ".older." and the staging folder's name, so that no two
// transactions share it.
std::filesystem::path older_folder_for(const std::filesystem::path& previous, const std::filesystem::path& staging);
// The journal's older folder: the one it names, else (a journal of an earlier version) `previous`
// with extension "older".
std::filesystem::path older_folder(const Journal& journal);

// A folder's identity on its file system, kept through renames: its inode number and, where the file
// system keeps one, its birth time (so that a number freed and given to a later folder does not
// pass for it). None when the folder cannot be examined or is no folder.
std::optional<std::string> folder_identity(const std::filesystem::path& folder);
// Whether the folder at `path` is the one `identity` was taken of. A birth time counts only where
// both sides have one.
bool is_same_folder(const std::filesystem::path& path, const std::string& identity);

// Compact one-line JSON, members in declaration order ("older" and "installs" only when set); none
// when a path is not valid UTF-8.
std::optional<std::string> serialize_journal(const Journal& journal);
// The five members of every version, or those and "older", or those and "installs", in any order
// (or an array of five, six or seven in member order), nothing else.
Result<Journal> deserialize_journal(std::string_view bytes);

// Writes beside the journal as "transaction.next" (created new, flushed) and moves it over the
// journal in one rename; the temporary file stays after a failure.
Result<void, UpdateError> write_install_journal(const std::filesystem::path& journal_path, const Journal& journal);

// Renames a folder without ever replacing an existing target, then flushes both parent folders.
Result<void, UpdateError> rename_directory(const std::filesystem::path& source, const std::filesystem::path& target);

// Starts the lane's program in `app` with no arguments, not waited for.
Result<void, UpdateError> relaunch_installed_app(const UpdateLane& lane, const std::filesystem::path& app);

// The journal at `journal_path` names the older folder of the staging folder that holds it. A swap
// refused before its first step of its own (its older folder there already, its journal not
// written) moves nothing and removes the journal the hand-off wrote, which announces a swap that
// never began.
Result<void, UpdateError> swap_installation(const std::filesystem::path& app, const std::filesystem::path& new_,
                                            const std::filesystem::path& previous,
                                            const std::filesystem::path& journal_path, const UpdateLane& lane);

// For a journal of an earlier version, which names no installed folder: whether the program in its
// `app` is the release its swap installed, by the program's SHA-256 in the manifest of the signed
// catalog staged beside `new` ("signed-catalog.json", verified as issued). Unknown (with why) when
// that cannot be told: the catalog is gone, unreadable or does not verify, or the program cannot be
// read.
enum class InstalledRelease { Its, Another, Unknown };
struct InstalledVerdict {
  InstalledRelease release;
  std::string why;  // for Unknown
};
InstalledVerdict judge_installed_release(const Journal& journal, const UpdateLane& lane);

// Undoes phases 0 to 3, completes phase 4; safe to repeat after any interruption. A folder in `app`
// that is not the one the journal installs (a later update completed since) stays: a completed
// update is never undone, and the backup the journal kept is then a left-over. A journal of an earlier
// version undoes its swap only where `judge_installed_release` finds its own release in place; where
// that cannot be told, the installation stays (a later update may have completed) and a line says so.
// An older folder that `previous` accounts for is a left-over and goes, unless `older_is_anothers`:
// then another transaction's swap may have moved an earlier backup there, and only its settling may
// touch it.
Result<void, UpdateError> settle_installation(const Journal& journal, bool older_is_anothers = false);

// Tests only: called at each point of the swap where a crash leaves a distinct state on disk
// ("journal-temp", "journal", "rename", "relaunch", "older-removing"). The product never sets it.
using SwapStepHook = void (*)(std::string_view step);
void set_swap_step_hook(SwapStepHook hook);

}  // namespace varnock::updater
