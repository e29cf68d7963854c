#pragma once
// The two command-line modes that replace a normal start: the update helper, which swaps a staged
// release into place once the application has ended, and the recovery mode, which settles an
// interrupted swap at the user's next sign-in.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/catalog.h"
#include "updater/install_journal.h"
#include "updater/update_error.h"
#include "updater/update_lane.h"

namespace varnock::updater {

inline constexpr const char* kSignedCatalogFile = "signed-catalog.json";
inline constexpr std::size_t kMaxJournalBytes = 16384;
inline constexpr std::uint64_t kMaxStagedEntries = 512;

// The lane both modes use: that of the system this program was built for.
const UpdateLane& helper_lane();

// A decimal process id 1..4294967295, with at most one leading "+".
std::optional<std::uint32_t> parse_parent_pid(std::string_view text);
bool is_unpack_dir_name(const std::optional<std::string>& name);

// The journal at `path` as the recovery mode reads it (never through a link, at most
// kMaxJournalBytes), or why no recovery could settle it: it cannot be read, does not parse, or names
// a phase past the last.
Result<Journal> read_journal_file(const std::filesystem::path& path);

// Why the recovery mode would leave a transaction as it is. `folder` is set when a folder that
// another user could change is the cause: the organizer can put that right, so the recovery names it.
// `lasting` when nothing can ever settle it (it cannot be read, or it names places that are not this
// installation's): no sign-in entry or helper copy is kept for it.
struct JournalRefusal {
  std::string why;  // follows the journal's path in a log line
  std::optional<UnsafePath> folder;
  bool lasting = false;
};
// The journal in `staging` when the recovery mode would settle it, else why not. The update round
// asks the same question: a journal that no recovery settles can undo nothing, so it must not hold
// back updates, while one that a recovery would settle must.
Result<Journal, JournalRefusal> journal_recovery_would_settle(const std::filesystem::path& updater_dir,
                                                              const std::filesystem::path& staging);

// Whether a journal in another staging folder of `updater_dir` may need the older folder of
// `journal`: it names the same one (journals of earlier versions all share one), and its swap,
// announced in phases 1 to 3 with a backup of an earlier update, put that backup there, and its
// settling puts it back. A journal that cannot be read now may say so once it can.
bool older_folder_may_be_anothers(const std::filesystem::path& updater_dir, const std::filesystem::path& staging,
                                  const Journal& journal);

bool is_helper_copy_name(std::string_view name);
// The helper copies in the updater folder.
std::vector<std::filesystem::path> helper_copies_in(const std::filesystem::path& updater_dir);
// The staging folder's process id ("unpack.<id>", perhaps with a count after it) and the start of
// the name of the helper copy made for its transaction ("helper-<id>-").
std::string staging_id(const std::filesystem::path& staging);
std::string copy_prefix(const std::filesystem::path& staging);
// The staging folders of the updater's that hold a journal (whatever it says), in name order.
std::vector<std::filesystem::path> journals_left(const std::filesystem::path& updater_dir);
// Those of them that a recovery may settle, now or once what refuses them is put right: the ones the
// one sign-in entry serves.
std::vector<std::filesystem::path> journals_an_entry_serves(const std::filesystem::path& updater_dir);
// Writes the one sign-in entry for the journal in `staging`, running a helper copy that exists: the
// one made for it, else another of `copies` (the first), else a fresh copy of the running program
// named after the journal. Answers the copy it names, none when no entry could be written.
std::optional<std::filesystem::path> keep_sign_in_entry(const std::filesystem::path& updater_dir,
                                                        const std::filesystem::path& staging,
                                                        const std::vector<std::filesystem::path>& copies);
// After the transaction staged in `settled` has left no journal, or one nothing can settle, from the
// helper copy `program` that ran for it: while other journals an entry serves are left, the entry
// names one of them and a copy that stays (this one when that journal has none of its own); otherwise
// the entry and this copy go.
void release_sign_in_entry(const std::filesystem::path& updater_dir, const std::filesystem::path& program,
                           const std::filesystem::path& settled);

// The name of the sign-in entry: "VarnockUpdate-" and the lane's identifier.
std::string recovery_entry_name(const UpdateLane& lane);
enum class RunOnceChange { Add, Delete };
// Adds or deletes the command that runs the recovery mode for `staging` at the next sign-in.
Result<void, UpdateError> register_recovery_run_once(const std::filesystem::path& helper,
                                                     const std::filesystem::path& staging, RunOnceChange change);

// The staged folder holds exactly the manifest's files with their digests, and no link.
Result<void, UpdateError> verify_staged_payload(const std::filesystem::path& staged, const Offer& offer);

// "Ok(())" or "Err(" the diagnostic form ")".
std::string outcome_debug_form(const Result<void, UpdateError>& outcome);

// Each runs its mode to the end, writes its closing lines, and answers the outcome.
Result<void, UpdateError> run_helper_mode(const std::vector<std::string>& args);
Result<void, UpdateError> run_recovery_mode(const std::vector<std::string>& args);

}  // namespace varnock::updater
