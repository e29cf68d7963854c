#include "updater/update_cycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/private_folder.h"
#include "base/taken_folder.h"
#include "platform/autostart.h"
#include "platform/process.h"
#include "updater/file_ops.h"
#include "updater/install_journal.h"
#include "updater/update_answer.h"
#include "updater/update_delays.h"
#include "updater/update_helper.h"
#include "updater/update_sheet.h"

namespace varnock::updater {
namespace fs = std::filesystem;
namespace {

using Kind = UpdateAnswer::Kind;
using Clock = std::chrono::steady_clock;

void log_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool lexists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void eval_in_main(const platform::AppHandle& app, const std::string& script) {
  if (auto main = app->window("main")) (void)main->eval(script);
}

// A folder of this process's own "unpack." name that holds a journal was left by an earlier process
// with the same id, and is kept for the user or a recovery: it is never emptied or reused. Nor is a
// name whose older folder is there: the swap would refuse beside it, and a journal may need it. A
// count after the id then makes the name this process's own.
std::optional<fs::path> free_staging_folder(const fs::path& dir, const fs::path& previous) {
  const std::string own = "unpack." + pid_text(platform::processes()->current_pid());
  for (int n = 0; n < 100; ++n) {
    fs::path staging = dir / (n == 0 ? own : own + "." + std::to_string(n));
    if (!lexists(staging / kJournalFile) && !lexists(older_folder_for(previous, staging))) return staging;
  }
  return std::nullopt;
}

class Round {
 public:
  Round(const platform::AppHandle& app, const fs::path& dir, const UpdateLane& lane, const CycleSteps& steps,
        std::string nonce, AnswerReceiver& answers)
      : app_(app), dir_(dir), lane_(lane), steps_(steps), nonce_(std::move(nonce)), answers_(answers) {}

  RoundEnd run() {
    std::this_thread::sleep_for(update_delays().before_round);
    // Which journals a recovery would settle depends on who may change their folders; a recovery
    // reads the user and group databases as they are when it runs, so the round does too.
    refresh_path_trust();
    // A new transaction beside an unsettled one could be undone by that one's settling.
    if (clean_updater_folder(dir_)) {
      log_line("updater: an earlier update is not settled yet; no update is offered until it is");
      return RoundEnd::TransactionPending;
    }
    transport_ = steps_.transport();
    if (transport_)
      log_line(
          "updater: VARNOCK_ENGINE_UI_UPDATE_TRANSPORT is set: catalog and download come from the local test server "
          "(signatures are still required)");

    auto catalog = steps_.fetch(transport_, lane_, dir_);
    if (!catalog) {
      std::string line = "updater: update check: " + describe_update_error(catalog.error());
      // A run as root with the user's HOME may have made the folder: say whose it is and the way back.
      if (catalog.error().kind == UpdateErrorKind::Io)
        if (auto taken = taken_folder_line(dir_.string(), std::getenv("HOME"))) line += " " + *taken;
      log_line(line);
      return RoundEnd::CheckFailed;
    }
    auto offer = steps_.accept(*catalog, lane_, kRunningVersion, unix_time_now(), read_high_water(dir_));
    if (!offer) {
      if (offer.error().kind == UpdateErrorKind::UpToDate) {
        if (auto same = steps_.verify(*catalog, lane_, unix_time_now())) (void)write_high_water(dir_, *same);
      }
      log_line("updater: update check: " + describe_update_error(offer.error()) + " (" +
               fmt_update_error(offer.error()) + ")");
      return RoundEnd::CheckFailed;
    }
    offer_ = *offer;
    (void)write_high_water(dir_, offer_);
    log_line("updater: " + offer_.version + " (sequence " + std::to_string(offer_.sequence) + ") verified");

    fs::path program = steps_.program_path ? steps_.program_path() : fs::path();
    refresh_path_trust();
    location_ = steps_.check_location(program, lane_, dir_);
    if (!location_accepted()) log_refused_folder(program);

    if (!wait_for_sheet()) {
      log_line("updater: the page did not load its update sheet; not offered this launch");
      return RoundEnd::SheetNotReady;
    }
    show_offer(std::nullopt);
    press_test_answer();
    return answer_loop();
  }

 private:
  bool wait_for_sheet() {
    const auto deadline = Clock::now() + update_delays().sheet_ready_limit;
    for (;;) {
      eval_in_main(app_, update_ready_probe_script(nonce_));
      auto got = answers_.receive_for(update_delays().probe_interval);
      if (got.status == AnswerReceiver::Status::Answer && got.answer->kind == Kind::Ready) return true;
      if (Clock::now() >= deadline) return false;
      // A closed channel answers at once; pace the probes all the same.
      if (got.status == AnswerReceiver::Status::Disconnected) std::this_thread::sleep_for(update_delays().probe_interval);
    }
  }

  bool location_accepted() const { return std::holds_alternative<fs::path>(location_); }

  // The sheet can only say "install location"; the log names the folder when one is the cause.
  void log_refused_folder(const fs::path& program) const {
    if (std::get<std::string>(location_) != "install location" || !program.is_absolute()) return;
    auto profile = profile_folder();
    for (const fs::path& p : {program, dir_, profile ? *profile : fs::path()}) {
      if (p.empty()) continue;
      if (auto unsafe = find_unsafe_path(p)) {
        log_line("updater: this copy cannot update itself: " + unsafe->text());
        return;
      }
    }
  }

  // Every sheet and every gate request gets a token of its own; an answer counts only while the
  // request it names is the one waited on, so a late or repeated answer cannot act on a later one.
  std::string next_token() { return std::to_string(++tokens_); }

  void show(const UpdateSheet& sheet) {
    sheet_token_ = next_token();
    tell_page_update_state(app_, sheet, nonce_, sheet_token_);
  }

  void show_offer(std::optional<std::string> note) {
    if (location_accepted())
      show(sheet::Available{offer_.version, offer_.notes, std::move(note)});
    else
      show(sheet::CannotUpdate{offer_.version, std::get<std::string>(location_)});
  }

  void press_test_answer() {
    auto label = test_answer_label(std::getenv(kTestAnswerVariable));
    if (!label) return;
    std::this_thread::sleep_for(update_delays().test_answer_delay);
    log_line("updater: VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER: pressing " + *label);
    eval_in_main(app_, click_sheet_button_script(*label));
  }

  RoundEnd answer_loop() {
    for (;;) {
      auto got = answers_.receive();
      if (got.status != AnswerReceiver::Status::Answer) return RoundEnd::ChannelClosed;
      switch (got.answer->kind) {
        case Kind::Later:
          if (got.answer->token != sheet_token_) break;
          log_line("updater: Later");
          show(sheet::Close{});
          return RoundEnd::Later;
        case Kind::Install: {
          if (!location_accepted() || got.answer->token != sheet_token_) break;
          install_token_ = sheet_token_;
          auto installed = install();
          if (installed) {
            log_line("updater: installing " + offer_.version + " and relaunching");
            app_->exit(0);
            return RoundEnd::HandedOff;
          }
          const UpdateError& e = installed.error();
          if (e.kind == UpdateErrorKind::Veto) {
            log_line("updater: not now: " + e.reason);
            show_offer(e.reason);
          } else {
            log_line("updater: update failed: " + fmt_update_error(e));
            show(sheet::Failed{describe_update_error(e)});
          }
          break;
        }
        case Kind::Ready:
        case Kind::Gate:
          break;
      }
    }
  }

  Result<void, UpdateError> install() {
    const fs::path download = dir_ / (offer_.sha256 + ".download");
    show(sheet::Progress{"Downloading…"});
    const auto staging = free_staging_folder(dir_, dir_ / "previous" / lane_.app_name);
    if (!staging) return fail(UpdateError::io());
    auto outcome = install_steps(download, *staging);
    std::error_code ec;
    fs::remove(download, ec);
    if (!outcome) fs::remove_all(*staging, ec);
    return outcome;
  }

  Result<void, UpdateError> install_steps(const fs::path& download, const fs::path& staging) {
    {
      std::error_code ec;
      fs::remove_all(staging, ec);
    }

    DownloadProgress progress;
    progress.clock = Clock::now();
    progress.size = offer_.size;
    progress.report = [this](const std::string& text) { show(sheet::Progress{text}); };
    if (auto r = steps_.download(transport_, offer_, download, progress); !r) return r;

    show(sheet::Progress{"Checking the download…"});
    if (auto r = steps_.verify_download(download, offer_, lane_); !r) return r;
    auto staged = steps_.stage(download, offer_, lane_, staging);
    if (!staged) return fail(staged.error());

    auto again = steps_.fetch(transport_, lane_, dir_);
    if (!again) return fail(again.error());
    auto reverified = steps_.verify(*again, lane_, unix_time_now());
    if (!reverified) return fail(reverified.error());
    if (!(*reverified == offer_)) return fail(UpdateError::of(UpdateErrorKind::Rollback));

    if (!write_file_atomically(staging / kSignedCatalogFile, *again)) return fail(UpdateError::io());

    if (any_display_window_open(app_->windows())) return fail(UpdateError::veto(kLeaderboardOpenReason));
    if (auto r = ask_gate(); !r) return r;
    if (any_display_window_open(app_->windows())) return fail(UpdateError::veto(kLeaderboardOpenReason));

    show(sheet::Progress{"Relaunching…"});
    const fs::path backups = dir_ / "previous", previous = backups / lane_.app_name;
    const fs::path& app = std::get<fs::path>(location_);
    const bool made_backups = !lexists(backups);
    if (make_private_folders(backups)) return fail(UpdateError::io());
    // The helper would refuse this folder only after the application had quit for it.
    // The helper reads the user and group databases as they are then; so does the round.
    refresh_path_trust();
    if (auto refused = steps_.check_folders(dir_, app, *staged, previous, staging, lane_)) {
      log_line("updater: the update cannot go on: " + refused->text());
      if (made_backups) ::rmdir(backups.c_str());
      return fail(UpdateError::io());
    }
    return steps_.hand_off(app, *staged, previous, staging);
  }

  Result<void, UpdateError> ask_gate() {
    const std::string gate = next_token();
    eval_in_main(app_, update_gate_script(nonce_, gate));
    const auto deadline = Clock::now() + update_delays().gate_limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      auto got = answers_.receive_for(left);
      if (got.status != AnswerReceiver::Status::Answer) break;
      switch (got.answer->kind) {
        case Kind::Gate:
          if (got.answer->token != gate) break;
          if (!got.answer->reason) return {};
          return fail(UpdateError::veto(*got.answer->reason));
        case Kind::Later:
          if (got.answer->token != install_token_) break;
          return fail(UpdateError::veto(kCancelledReason));
        case Kind::Ready:
        case Kind::Install:
          break;
      }
    }
    return fail(UpdateError::veto(std::string(kDefaultGateReason)));
  }

  const platform::AppHandle& app_;
  const fs::path& dir_;
  const UpdateLane& lane_;
  const CycleSteps& steps_;
  std::string nonce_;
  AnswerReceiver& answers_;
  std::optional<std::string> transport_;
  Offer offer_;
  InstallVerdict location_;
  std::uint64_t tokens_ = 0;
  std::string sheet_token_;    // of the sheet shown last
  std::string install_token_;  // of the sheet whose Install started the installation under way
};

}  // namespace

CycleSteps default_cycle_steps() {
  CycleSteps steps;
  steps.program_path = [] {
    auto exe = platform::processes()->current_executable();
    return exe ? *exe : fs::path();
  };
  return steps;
}

std::optional<std::string> test_answer_label(const char* value) {
  if (!value) return std::nullopt;
  std::string_view v(value);
  if (v == "later") return std::string("Later");
  if (v == "install") return std::string("Install and Relaunch");
  return std::nullopt;
}

namespace {

// A journal still in phase 0 whose helper is gone: the helper was stopped before its swap moved the
// installation, so nothing but a backup on its way to the older folder can need putting back. The
// running program is not touched, so this is settled here rather than left to a sign-in entry that
// a later transaction's entry would replace.
bool settle_unstarted_swap(const fs::path& updater_dir, const fs::path& staging, const Journal& j) {
  if (j.phase != 0) return false;
  // An older folder that another journal's swap filled holds the backup that journal puts back.
  if (!settle_installation(j, older_folder_may_be_anothers(updater_dir, staging, j))) return false;
  const fs::path journal_path = staging / kJournalFile;
  std::error_code ec;
  if (!fs::remove(journal_path, ec) || ec) return false;
  (void)flush_parent_folder(journal_path);
  fs::remove_all(staging, ec);
  log_line("updater: an update stopped before its swap was settled (" + staging.filename().string() + ")");
  return true;
}

// Named once per process: the rounds of a day would otherwise repeat it every hour. The path says
// where it lies, so that the organizer can remove one that nothing will ever settle.
void note_unsettleable_journal(const fs::path& journal, const JournalRefusal& refused) {
  static std::mutex mu;
  static std::set<std::string> named;
  std::lock_guard lock(mu);
  if (!named.insert(journal.string()).second) return;
  log_line("updater: " + journal.string() + " " + refused.why +
           (refused.lasting ? ": no update could settle it, so it is left where it is and holds back no update"
                            : ": it keeps its sign-in entry, which settles it once that is put right, and holds back "
                              "no update"));
}

// A backup folder of a transaction ("previous/Varnock.older.unpack.<id>") whose staging folder holds
// no journal is the updater's own left-over: no settling will ever move it, and only uninstall would
// remove it. Judged by the updater's own rules: a real folder, in a "previous" folder no other account
// can change, whose transaction left no journal (readable or not).
void remove_unnamed_older_folders(const fs::path& updater_dir) {
  const fs::path backups = updater_dir / "previous";
  const std::string prefix = helper_lane().app_name + ".older.";
  if (!lexists(backups) || find_unsafe_path(backups)) return;
  std::error_code ec;
  for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.rfind(prefix, 0) != 0) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const fs::path staging = updater_dir / name.substr(prefix.size());
    if (!is_unpack_dir_name(staging.filename().string()) || lexists(staging / kJournalFile)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
    log_line("updater: removed " + it->path().string() + ", the backup of a transaction that is settled");
  }
}

}  // namespace

bool update_helper_running(const fs::path& updater_dir) {
  auto procs = platform::processes();
  for (const fs::path& copy : helper_copies_in(updater_dir))
    if (procs->program_in_use(copy)) return true;
  return false;
}

bool clean_updater_folder(const fs::path& updater_dir) {
  std::error_code ec;
  fs::directory_iterator it(updater_dir, ec), end;
  if (ec) return false;
  std::vector<fs::path> journaled;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    std::error_code ignored;
    if ((name.size() >= 9 && name.compare(name.size() - 9, 9, ".download") == 0) || name.rfind("catalog.", 0) == 0) {
      fs::remove(entry, ignored);
    } else if (name.rfind("unpack.", 0) == 0) {
      // A link is no staging folder of ours: only the link goes, never what it points to.
      if (it->is_symlink(ignored)) fs::remove(entry, ignored);
      else if (lexists(entry / kJournalFile)) journaled.push_back(entry);
      else fs::remove_all(entry, ignored);
    }
  }
  const std::vector<fs::path> copies = helper_copies_in(updater_dir);
  auto procs = platform::processes();
  const bool helper_running = update_helper_running(updater_dir);

  // A running helper or recovery owns the journals, whatever they say: one of them is being written.
  // Otherwise a journal that the recovery would refuse can undo nothing, so it holds back nothing and
  // stays for the user; one that never began its swap is settled now, and one that did waits for the
  // sign-in recovery.
  std::vector<fs::path> pending, settled, refused;
  bool unsettleable = false;            // a journal nothing can settle is left; the entry may name it
  std::set<std::string> left_prefixes;  // of the copies made for the journals left
  for (const fs::path& staging : journaled) {
    if (helper_running) {
      pending.push_back(staging);
      continue;
    }
    auto journal = journal_recovery_would_settle(updater_dir, staging);
    if (!journal) {
      note_unsettleable_journal(staging / kJournalFile, journal.error());
      // Nothing can settle it: it gets no helper copy or sign-in entry, and those made for it go.
      if (journal.error().lasting) {
        unsettleable = true;
        continue;
      }
      refused.push_back(staging);
      left_prefixes.insert(copy_prefix(staging));
      continue;
    }
    if (settle_unstarted_swap(updater_dir, staging, *journal)) {
      settled.push_back(staging);
    } else {
      pending.push_back(staging);
      left_prefixes.insert(copy_prefix(staging));
    }
  }
  // The copy made for a transaction now settled serves nothing: left while other journals stay, a
  // copy would pile up at every failed try.
  std::vector<fs::path> copies_left;
  bool removed_a_copy = false;
  for (const fs::path& copy : copies) {
    const std::string name = copy.filename().string();
    const auto made_for = [&](const fs::path& staging) { return name.rfind(copy_prefix(staging), 0) == 0; };
    const bool of_a_settled_one = std::any_of(settled.begin(), settled.end(), made_for) &&
                              !std::any_of(left_prefixes.begin(), left_prefixes.end(),
                                           [&](const std::string& p) { return name.rfind(p, 0) == 0; });
    std::error_code ignored;
    if (of_a_settled_one && !procs->program_in_use(copy) && fs::remove(copy, ignored)) {
      removed_a_copy = true;
      continue;
    }
    copies_left.push_back(copy);
  }
  if (!helper_running) remove_unnamed_older_folders(updater_dir);
  if (!pending.empty()) {
    if (!helper_running) keep_sign_in_entry(updater_dir, pending.front(), copies_left);
    return true;
  }
  // A journal refused now may be settled once what refuses it has changed (a group another account
  // has left, a folder's mode put right): the copy and the entry that settle it stay. The entry may
  // have named a copy just removed, or no copy may be left, or it may name a journal nothing can
  // settle; it is written again to name one that stays, for a journal it serves.
  if (!refused.empty()) {
    if (removed_a_copy || copies_left.empty() || unsettleable)
      keep_sign_in_entry(updater_dir, refused.front(), copies_left);
    return false;
  }
  // No journal that a recovery could settle is left: neither the entry nor a copy that no process runs
  // serves anything.
  (void)platform::autostart()->remove(recovery_entry_name(helper_lane()));
  for (const fs::path& copy : copies_left) {
    std::error_code ignored;
    if (!procs->program_in_use(copy)) fs::remove(copy, ignored);
  }
  return false;
}

RoundEnd run_update_round(const platform::AppHandle& app, const fs::path& updater_dir, const UpdateLane& lane,
                          const CycleSteps& steps) {
  auto nonce = random_hex16();
  if (!nonce) return RoundEnd::NoRandom;
  auto [sender, receiver] = make_answer_channel();
  UpdateAnswerSlot::instance().open(*nonce, std::move(sender));
  RoundEnd end = Round(app, updater_dir, lane, steps, *nonce, receiver).run();
  UpdateAnswerSlot::instance().clear();
  return end;
}

}  // namespace varnock::updater
