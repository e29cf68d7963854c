#include "updater/update_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/digest.h"
#include "base/file_read.h"
#include "platform/autostart.h"
#include "platform/process.h"
#include "updater/file_ops.h"
#include "updater/hand_off_checks.h"
#include "updater/high_water.h"
#include "updater/install_journal.h"
#include "updater/install_location.h"
#include "updater/staging.h"
#include "updater/update_delays.h"

namespace varnock::updater {
namespace fs = std::filesystem;
namespace {

using Outcome = Result<void, UpdateError>;

Unexpected<UpdateError> io() { return fail(UpdateError::io()); }

bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

std::optional<fs::path> updater_dir_from_env() {
  auto base = local_app_data_folder();
  if (!base) return std::nullopt;
  auto dir = ensure_updater_dir(*base, helper_lane());
  if (!dir) return std::nullopt;
  return *dir;
}

Result<std::string, UpdateError> read_capped(const fs::path& path, std::size_t cap) {
  auto text = read_regular_file(path, cap, Links::Followed);
  if (text) return std::move(*text);
  // Longer than any catalog: a bad catalog, as its verification would find.
  if (text.error().kind == FileReadFailure::Kind::TooLarge) return fail(UpdateError::of(UpdateErrorKind::Envelope));
  return io();
}

bool start_installed(const UpdateLane& lane, const fs::path& app) {
  platform::ProcessSpec spec;
  spec.program = app / lane.exe_name;
  spec.working_dir = app;
  spec.unset_env = {kTestAnswerVariable};
  return static_cast<bool>(platform::processes()->spawn(spec));
}

void start_quietly(const UpdateLane& lane, const fs::path& app) { (void)start_installed(lane, app); }

// The copy this mode runs from serves nothing once no sign-in entry names it; the running process
// keeps its program open, so removing the name is safe.
void remove_own_copy(const fs::path& program) {
  if (::unlink(program.c_str()) == 0) (void)flush_parent_folder(program);
}

void log_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A refused folder is named in the log: the organizer's only way to learn what to put right.
Unexpected<UpdateError> refuse(const UnsafePath& refused, const char* who = "updater helper: ") {
  log_line(who + refused.text() + "\n");
  return io();
}

// The updater folder, or the refusal naming the folder that turns updates off.
Result<fs::path, UpdateError> updater_dir_or_refuse(const fs::path& base, const UpdateLane& lane, const char* who) {
  std::string why;
  auto dir = ensure_updater_dir(base, lane, &why);
  if (!dir && !why.empty()) log_line(std::string(who) + "updates are off: " + why + "\n");
  return dir;
}

constexpr const char* kRecovery = "updater recovery: ";

struct HelperRun {
  bool parent_ended = false;
  bool swap_started = false;
  fs::path app;
};

Outcome helper_steps(const std::vector<std::string>& args, HelperRun& run) {
  const UpdateLane& lane = helper_lane();
  if (args.size() != 7) return io();
  auto parent = parse_parent_pid(args[2]);
  if (!parent) return io();
  const fs::path app = args[3], staged = args[4], previous = args[5], staging = args[6];
  run.app = app;

  auto base = local_app_data_folder();
  if (!base) return io();
  auto updater = updater_dir_or_refuse(*base, lane, "updater helper: ");
  if (!updater) return fail(updater.error());
  const fs::path& u = *updater;
  auto program = platform::processes()->current_executable();
  if (!program) return io();

  if (program->parent_path() != u) return io();
  if (auto refused = find_unsafe_path(*program)) return refuse(*refused);
  // The update round made these same checks before the application quit; a refusal here means a
  // folder changed since.
  if (auto refused = check_hand_off_paths(u, app, staged, previous, staging, lane)) return refuse(*refused);

  if (auto r = register_recovery_run_once(*program, staging, RunOnceChange::Add); !r) return r;
  log_line("updater helper: validated paths; waiting for parent " + pid_text(*parent) + "\n");

  auto watch = platform::processes()->watch(*parent);
  if (!watch) return io();
  if (!write_file_atomically(staging / kHelperReadyFile, "ready")) return io();
  auto ended = (*watch)->wait_for_exit(update_delays().parent_exit_limit);
  watch->reset();
  if (!ended || !*ended) return io();
  run.parent_ended = true;

  auto catalog = read_capped(staging / kSignedCatalogFile, kMaxCatalogBytes + 1);
  if (!catalog) return fail(catalog.error());
  auto offer = accept_update_offer(*catalog, lane, kRunningVersion, unix_time_now(), read_high_water(u));
  if (!offer) return fail(offer.error());
  if (auto r = verify_staged_payload(staged, *offer); !r) return r;
  // Archives carry no permissions the updater trusts, so the staged program is written without an
  // execute bit; the installed program must be runnable, and only by its user.
  if (::fchmodat(AT_FDCWD, (staged / lane.exe_name).c_str(), 0700, 0) != 0) return io();
  log_line("updater helper: signed payload " + offer->version + " verified; swapping installation\n");

  if (auto refused = check_swap_folders(app, staged, previous)) return refuse(*refused);

  run.swap_started = true;
  const fs::path journal = staging / kJournalFile;
  auto outcome = swap_installation(app, staged, previous, journal, lane);
  if (!exists_nofollow(journal)) {
    if (outcome) {
      std::error_code ec;
      fs::remove_all(staging, ec);
    }
    release_sign_in_entry(u, *program, staging);
  }
  return outcome;
}

Outcome recovery_steps(const std::vector<std::string>& args) {
  const UpdateLane& lane = helper_lane();
  if (args.size() != 3) return io();
  const fs::path staging = args[2];
  auto base = local_app_data_folder();
  if (!base) return io();
  auto updater = updater_dir_or_refuse(*base, lane, kRecovery);
  if (!updater) return fail(updater.error());
  const fs::path& u = *updater;
  auto program = platform::processes()->current_executable();
  if (!program) return io();

  if (!is_normalised_absolute(staging)) return io();
  if (program->parent_path() != u) return io();
  if (auto refused = find_unsafe_path(*program)) return refuse(*refused, kRecovery);
  if (staging.parent_path() != u) return io();
  const fs::path journal_path = staging / kJournalFile;
  if (!exists_nofollow(journal_path)) {
    // Nothing is left to settle, also when the staging folder went with it: the entry would only
    // fail again at every sign-in (it goes on serving another journal that is left).
    release_sign_in_entry(u, *program, staging);
    return io();
  }
  auto journal = journal_recovery_would_settle(u, staging);
  if (!journal) {
    const JournalRefusal& refused = journal.error();
    if (refused.lasting) {
      // No sign-in will ever settle it: the entry and this copy would fail at every one.
      log_line(std::string(kRecovery) + journal_path.string() + " " + refused.why +
               ": no update could settle it, so it is left where it is\n");
      release_sign_in_entry(u, *program, staging);
      return io();
    }
    if (refused.folder) return refuse(*refused.folder, kRecovery);
    return io();
  }
  const Journal& j = *journal;

  if (auto r = register_recovery_run_once(*program, staging, RunOnceChange::Add); !r) return r;
  if (auto r = settle_installation(j, older_folder_may_be_anothers(u, staging, j)); !r) return r;
  std::error_code ec;
  if (!fs::remove(journal_path, ec) || ec) return io();
  (void)flush_parent_folder(journal_path);
  // The entry and this copy go, unless another journal needs them.
  release_sign_in_entry(u, *program, staging);

  if (!start_installed(lane, j.app)) return io();
  return {};
}

}  // namespace

Result<Journal> read_journal_file(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(std::string("cannot be examined: ") + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail(std::string("is a symbolic link"));
  if (!S_ISREG(st.st_mode)) return fail(std::string("is not a file"));
  std::string bytes;
  switch (read_small_file(path, kMaxJournalBytes, bytes)) {
    case ReadOutcome::Read:
      break;
    case ReadOutcome::Missing:
      return fail(std::string("is gone"));
    case ReadOutcome::Failed:
      return fail(std::string(static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes
                                  ? "is larger than " + std::to_string(kMaxJournalBytes) + " bytes"
                                  : "cannot be read"));
  }
  auto journal = deserialize_journal(bytes);
  if (!journal) return fail("does not parse (" + journal.error() + ")");
  // Settling knows phases 0 to 4 only.
  if (journal->phase > 4) return fail("names phase " + std::to_string(journal->phase) + ", which no swap writes");
  return *journal;
}

Result<Journal, JournalRefusal> journal_recovery_would_settle(const fs::path& updater_dir, const fs::path& staging) {
  const UpdateLane& lane = helper_lane();
  const auto refused = [](std::string why) { return fail(JournalRefusal{std::move(why), std::nullopt}); };
  // Nothing puts these right: what the journal says is not this installation's.
  const auto lasting = [](std::string why) { return fail(JournalRefusal{std::move(why), std::nullopt, true}); };
  const auto unsafe = [](const UnsafePath& p) {
    return fail(JournalRefusal{"cannot be settled where it is (" + p.text() + ")", p});
  };
  if (!is_normalised_absolute(staging) || staging.parent_path() != updater_dir)
    return lasting("is not in a staging folder of " + updater_dir.string());
  // Judged only once no other account can have put it there.
  if (auto p = find_unsafe_path(staging)) return unsafe(*p);
  auto journal = read_journal_file(staging / kJournalFile);
  if (!journal) return lasting(journal.error());
  const Journal& j = *journal;

  auto profile = profile_folder();
  if (!profile || !is_normalised_absolute(*profile)) return refused("cannot be placed: the profile folder is unknown");
  // The journal names the folders that are renamed and the program that is started: only the exact
  // places the helper would have accepted, written out in full, qualify. Whose places they are is
  // asked before whether a folder is safe now, since only the second can change.
  for (const fs::path* p : {&j.app, &j.new_, &j.previous})
    if (!is_normalised_absolute(*p)) return lasting("names " + p->string() + ", which is not written out in full");
  if (!path_starts_with(j.app, *profile) || j.app.parent_path().empty())
    return lasting("names an installation outside " + profile->string());
  if (j.app.filename().string() != lane.app_name)
    return lasting("names an installation that is not called " + lane.app_name);
  if (!same_volume(j.app, updater_dir)) return lasting("names an installation on another file system");
  // A staging folder moved or copied from elsewhere keeps the journal of another transaction.
  if (j.new_ != staging / lane.app_name) return lasting("names the staged release " + j.new_.string() + ", not its own");
  if (j.previous != updater_dir / "previous" / lane.app_name)
    return lasting("names the backup folder " + j.previous.string() + ", not that of this updater folder");
  // Journals of earlier versions name none and use the one older folder every transaction shared.
  if (!j.older.empty() && j.older != older_folder_for(j.previous, staging))
    return lasting("names the older folder " + j.older.string() + ", not its own");
  if (auto p = find_unsafe_path(j.app.parent_path())) return unsafe(*p);
  if (auto p = find_unsafe_path(j.previous.parent_path())) return unsafe(*p);
  for (const fs::path& p : {j.app, j.new_, j.previous, older_folder(j)})
    if (exists_nofollow(p))
      if (auto u = find_unsafe_path(p)) return unsafe(*u);
  return j;
}

bool older_folder_may_be_anothers(const fs::path& updater_dir, const fs::path& staging, const Journal& journal) {
  std::error_code ec;
  fs::directory_iterator it(updater_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path other = it->path();
    std::error_code ignored;
    if (other == staging || !is_unpack_dir_name(other.filename().string()) || it->is_symlink(ignored)) continue;
    const fs::path path = other / kJournalFile;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return true;
    }
    // Links and folders are never settled; neither is a journal no swap could have written.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes) continue;
    auto j = read_journal_file(path);
    if (!j) {
      if (::access(path.c_str(), R_OK) != 0) return true;
      continue;
    }
    if (older_folder(*j) == older_folder(journal) && j->had_previous && j->phase <= 3) return true;
  }
  // A folder that cannot be listed to the end may hold such a journal.
  return static_cast<bool>(ec);
}

bool is_helper_copy_name(std::string_view name) {
  // "helper-", a process id, "-", 32 hexadecimal digits, ".exe".
  constexpr std::string_view prefix = "helper-", suffix = ".exe";
  if (name.size() < prefix.size() + 2 + 32 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t dash = middle.size() - 33;
  if (middle[dash] != '-' || dash == 0) return false;
  for (std::size_t i = 0; i < middle.size(); ++i) {
    const char c = middle[i];
    const bool ok = i < dash ? (c >= '0' && c <= '9') : i == dash || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

std::vector<fs::path> helper_copies_in(const fs::path& updater_dir) {
  std::vector<fs::path> copies;
  std::error_code ec;
  for (fs::directory_iterator it(updater_dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_helper_copy_name(it->path().filename().string())) copies.push_back(it->path());
  return copies;
}

std::string staging_id(const fs::path& staging) {
  std::string id = staging.filename().string().substr(std::string_view("unpack.").size());
  return id.substr(0, id.find('.'));
}
std::string copy_prefix(const fs::path& staging) { return "helper-" + staging_id(staging) + "-"; }

std::vector<fs::path> journals_left(const fs::path& updater_dir) {
  std::vector<fs::path> left;
  std::error_code ec;
  for (fs::directory_iterator it(updater_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (is_unpack_dir_name(it->path().filename().string()) && !it->is_symlink(ignored) &&
        exists_nofollow(it->path() / kJournalFile))
      left.push_back(it->path());
  }
  std::sort(left.begin(), left.end());
  return left;
}

std::optional<fs::path> keep_sign_in_entry(const fs::path& updater_dir, const fs::path& staging,
                                           const std::vector<fs::path>& copies) {
  const std::string id = staging_id(staging);
  const std::string own = copy_prefix(staging);
  std::optional<fs::path> program;
  for (const fs::path& c : copies)
    if (c.filename().string().rfind(own, 0) == 0) program = c;
  if (!program && !copies.empty()) program = copies.front();
  if (!program) {
    // Named after the journal, so later rounds find it as its own.
    const bool id_is_a_number = !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
    auto made = make_helper_copy(updater_dir, id_is_a_number ? id : pid_text(platform::processes()->current_pid()));
    if (!made) {
      log_line("updater: no helper copy could be made to settle " + (staging / kJournalFile).string() + "\n");
      return std::nullopt;
    }
    program = *made;
  }
  if (!register_recovery_run_once(*program, staging, RunOnceChange::Add)) return std::nullopt;
  return program;
}

std::vector<fs::path> journals_an_entry_serves(const fs::path& updater_dir) {
  std::vector<fs::path> left = journals_left(updater_dir);
  std::erase_if(left, [&](const fs::path& staging) {
    auto journal = journal_recovery_would_settle(updater_dir, staging);
    return !journal && journal.error().lasting;
  });
  return left;
}

void release_sign_in_entry(const fs::path& updater_dir, const fs::path& program, const fs::path& settled) {
  std::vector<fs::path> left = journals_an_entry_serves(updater_dir);
  left.erase(std::remove(left.begin(), left.end(), settled), left.end());
  if (!left.empty()) {
    // One entry serves every transaction: a journal left (refused now, perhaps accepted at a later
    // sign-in) still needs it, and a program it can run.
    std::vector<fs::path> copies = helper_copies_in(updater_dir);
    copies.erase(std::remove(copies.begin(), copies.end(), program), copies.end());
    copies.insert(copies.begin(), program);
    auto named = keep_sign_in_entry(updater_dir, left.front(), copies);
    if (!named || *named == program) return;
  } else {
    (void)register_recovery_run_once(program, settled, RunOnceChange::Delete);
  }
  remove_own_copy(program);
}

const UpdateLane& helper_lane() {
  static const UpdateLane* lane = build_update_lane();
  return *lane;
}

std::optional<std::uint32_t> parse_parent_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool is_unpack_dir_name(const std::optional<std::string>& name) {
  return name && name->size() >= 7 && name->compare(0, 7, "unpack.") == 0;
}

std::string recovery_entry_name(const UpdateLane& lane) { return "VarnockUpdate-" + lane.identifier; }

Result<void, UpdateError> register_recovery_run_once(const fs::path& helper, const fs::path& staging,
                                                     RunOnceChange change) {
  auto entries = platform::autostart();
  const std::string name = recovery_entry_name(helper_lane());
  // Each path is its own argument: the entry's writer quotes it, so no path can split or inject.
  Status r = change == RunOnceChange::Add
                 ? entries->add(name, {helper.string(), kRecoverFlag, staging.string()})
                 : entries->remove(name);
  if (!r) {
    std::fprintf(stderr, "updater: sign-in entry: %s\n", r.error().c_str());
    return io();
  }
  return {};
}

Result<void, UpdateError> verify_staged_payload(const fs::path& staged, const Offer& offer) {
  const auto& payload = offer.manifest.payload;
  std::vector<fs::path> stack{staged};
  std::vector<std::pair<std::string, fs::path>> files;
  std::uint64_t count = 0;
  while (!stack.empty()) {
    fs::path folder = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return io();
    for (; it != end; it.increment(ec)) {
      if (ec) return io();
      if (++count > kMaxStagedEntries) return fail(UpdateError::archive("entries"));
      const fs::path entry = it->path();
      struct stat st;
      if (::lstat(entry.c_str(), &st) != 0) return io();
      if (S_ISLNK(st.st_mode)) return fail(UpdateError::archive("type"));
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(entry);
        continue;
      }
      std::string rel = entry.lexically_relative(staged).generic_string();
      if (rel.empty() || !valid_utf8(rel)) return fail(UpdateError::archive("path"));
      files.emplace_back(std::move(rel), entry);
    }
    if (ec) return io();
  }
  if (files.size() != payload.size()) return fail(UpdateError::archive("missing"));
  std::uint64_t total = 0;
  for (const auto& [rel, full] : files) {
    if (!is_safe_archive_path(rel)) return fail(UpdateError::archive("path"));
    auto listed = payload.find(rel);
    if (listed == payload.end()) return fail(UpdateError::archive("unlisted"));
    auto digest = file_sha256_hex(full, kMaxUnpackedBytes);
    if (!digest) return io();
    if (total + digest->bytes_read < total) return fail(UpdateError::archive("size"));
    total += digest->bytes_read;
    if (total > kMaxUnpackedBytes || digest->sha256_hex != listed->second) return fail(UpdateError::archive("digest"));
  }
  return {};
}

std::string outcome_debug_form(const Result<void, UpdateError>& outcome) {
  if (outcome) return "Ok(())";
  return "Err(" + fmt_update_error(outcome.error()) + ")";
}

Result<void, UpdateError> run_helper_mode(const std::vector<std::string>& args) {
  HelperRun run;
  Outcome outcome = helper_steps(args, run);
  log_line("updater helper: time=" + std::to_string(unix_time_now()) + " result=" + outcome_debug_form(outcome) + "\n");
  if (!outcome) {
    // The old program has ended and nothing was moved: bring it back rather than leave the organizer
    // with no program running.
    if (run.parent_ended && !run.swap_started) {
      const UpdateLane& lane = helper_lane();
      if (has_no_reparse_points(run.app) && has_no_reparse_points(run.app / lane.exe_name)) start_quietly(lane, run.app);
    }
    log_line("updater helper: " + fmt_update_error(outcome.error()) + "; installation or rollback retained\n");
  }
  return outcome;
}

Result<void, UpdateError> run_recovery_mode(const std::vector<std::string>& args) {
  // The sign-in entry stays until the journal is settled and removed, so a recovery that fails, for
  // whatever reason, runs again at the next sign-in.
  Outcome outcome = recovery_steps(args);
  if (auto u = updater_dir_from_env()) {
    const fs::path log = *u / kHelperLogFile;
    if (!(exists_nofollow(log) && !has_no_reparse_points(log))) {
      int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
      if (fd >= 0) {
        std::string line =
            "updater recovery: time=" + std::to_string(unix_time_now()) + " result=" + outcome_debug_form(outcome) + "\n";
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      }
    }
  }
  if (!outcome) log_line("updater recovery: " + fmt_update_error(outcome.error()) + "; transaction retained\n");
  return outcome;
}

}  // namespace varnock::updater
