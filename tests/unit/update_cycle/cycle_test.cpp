// Rounds of the update cycle against a simulated page: the page answers the cycle's scripts by the
// same navigation road the shell's navigation hook takes.
#include <grp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/url.h"
#include "platform/fake/fake_app.h"
#include "support/unprivileged.h"
#include "unit/updater_install/install_fixture.h"
#include "updater/high_water.h"
#include "updater/install_journal.h"
#include "updater/update_answer.h"
#include "updater/update_cycle.h"
#include "updater/update_sheet.h"
#include "updater/updater.h"

namespace varnock::updater::testing {
namespace {

using namespace std::chrono_literals;

// What the page does with the scripts the cycle sends.
struct Page {
  std::mutex mu;
  bool sheet_ready = true;
  bool gate_silent = false;
  bool later_on_offer = false;  // the organizer answers every offer with Later
  std::optional<std::string> gate_reason;  // none: safe
  std::vector<Json> details;
  std::vector<std::string> clicks;
  std::vector<std::string> nonces;
  std::vector<std::string> gate_tokens;
  int probes = 0, gates = 0;
  std::vector<std::string> before_ready;  // verbs sent ahead of the first Ready

  // The road of a navigation to the update host: the slot's nonce decides.
  static void navigate(const std::string& nonce, const std::string& verb_and_query) {
    auto url = Url::parse("https://varnock-update.invalid/" + nonce + "/" + verb_and_query);
    UpdateAnswerSlot::instance().with_round([&](OpenRound* round) {
      if (!round) return;
      if (auto a = parse_update_navigation(*url, round->nonce)) round->sender.send(*a);
    });
  }

  void on_script(const std::string& s) {
    std::smatch m;
    std::string nonce;
    if (std::regex_search(s, m, std::regex("\"([0-9a-f]{32})\""))) nonce = m[1];
    std::unique_lock l(mu);
    if (s.rfind("dispatchEvent(", 0) == 0) {
      const std::string pre = "dispatchEvent(new CustomEvent('varnock-shell-update',{detail:";
      details.push_back(*parse_json_strict(s.substr(pre.size(), s.size() - pre.size() - 3)));
      nonces.push_back(details.back()["nonce"]);
      if (later_on_offer && details.back()["state"] == "offer") {
        const std::string answer = "later?token=" + details.back()["token"].get<std::string>(), to = nonces.back();
        l.unlock();
        navigate(to, answer);
      }
    } else if (s.find("__varnockUpdateSheetReady") != std::string::npos) {
      ++probes;
      if (!sheet_ready) return;
      auto early = before_ready;
      before_ready.clear();
      l.unlock();
      for (const auto& v : early) navigate(nonce, v);
      navigate(nonce, "ready");
    } else if (s.find("__varnockUpdateGate") != std::string::npos) {
      ++gates;
      std::smatch token;
      std::regex_search(s, token, std::regex("'&token='\\+\"([0-9]+)\""));
      gate_tokens.push_back(token[1]);
      if (gate_silent) return;
      auto reason = gate_reason;
      l.unlock();
      navigate(nonce, (reason ? "gate?safe=0&reason=" + *reason : std::string("gate?safe=1")) + "&token=" + token[1].str());
    } else if (s.find("varnock-update-sheet") != std::string::npos) {
      std::smatch label;
      std::regex_search(s, label, std::regex("===\"([^\"]*)\""));
      clicks.push_back(label[1]);
    }
  }

  std::optional<Json> last_detail() {
    std::lock_guard l(mu);
    if (details.empty()) return std::nullopt;
    return details.back();
  }
  std::string current_nonce() {
    std::lock_guard l(mu);
    return nonces.empty() ? "" : nonces.back();
  }
  // The token of the sheet shown last: the page answers that sheet.
  std::string current_token() {
    std::lock_guard l(mu);
    return details.empty() ? "" : details.back()["token"].get<std::string>();
  }
};

class PageWindow : public platform::fake::FakeWindow {
 public:
  PageWindow(platform::fake::FakeApp* app, std::string label, Page* page)
      : FakeWindow(app, platform::WindowSpec{.label = std::move(label)}), page_(page) {}
  Status eval(const std::string& script) override {
    if (page_) page_->on_script(script);
    return {};
  }

 private:
  Page* page_;
};

class PageApp : public platform::fake::FakeApp {
 public:
  explicit PageApp(Page* page) { open("main", page); }
  void open(const std::string& label, Page* page = nullptr) {
    std::lock_guard l(mu_);
    windows_.push_back(std::make_shared<PageWindow>(this, label, page));
  }
  void close(const std::string& label) {
    std::lock_guard l(mu_);
    std::erase_if(windows_, [&](auto& w) { return w->label() == label; });
  }
  platform::WindowPtr window(const std::string& label) override {
    std::lock_guard l(mu_);
    for (auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }
  std::vector<platform::WindowPtr> windows() override {
    std::lock_guard l(mu_);
    return {windows_.begin(), windows_.end()};
  }
  void exit(int code) override { exit_code_ = code; }
  std::atomic<int> exit_code_{-1};

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<PageWindow>> windows_;
};

Offer make_offer(std::uint64_t sequence) {
  Offer o;
  o.version = "0.2.0";
  o.sequence = sequence;
  o.notes = "Faster tables.";
  o.sha256 = std::string(64, 'a');
  o.size = 10;
  return o;
}

class Cycle : public InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    auto& d = update_delays();
    d.before_round = 0ms;
    d.probe_interval = 20ms;
    d.sheet_ready_limit = 400ms;
    d.test_answer_delay = 30ms;
    d.gate_limit = 300ms;
    app_ = std::make_shared<PageApp>(&page);
    offers["catalog-1"] = make_offer(7);
    location = app;
    // The installed program the round checks, as the helper will, before it hands over.
    write_file(app / "varnock", "program");
  }
  void TearDown() override {
    if (round_.joinable()) {
      // A test that stopped early leaves its round waiting: taking the sending end away ends every
      // wait of the round, whenever the round gets to open its slot.
      while (!round_done_) {
        UpdateAnswerSlot::instance().clear();
        std::this_thread::sleep_for(10ms);
      }
      round_.join();
    }
    InstallFixture::TearDown();
  }

  CycleSteps steps() {
    CycleSteps s;
    s.transport = [] { return std::nullopt; };
    s.fetch = [this](auto&, auto&, auto&) -> Result<std::string, UpdateError> {
      std::lock_guard l(mu);
      ++fetches;
      if (fetch_error) return fail(*fetch_error);
      return fetches > 1 && second_catalog ? *second_catalog : std::string("catalog-1");
    };
    s.verify = [this](std::string_view text, auto&, auto) -> Result<Offer, UpdateError> {
      std::lock_guard l(mu);
      auto it = offers.find(std::string(text));
      if (it == offers.end()) return fail(UpdateError::of(UpdateErrorKind::Signature));
      return it->second;
    };
    s.accept = [this, v = s.verify](std::string_view text, const UpdateLane& lane, auto, auto now,
                                    auto&) -> Result<Offer, UpdateError> {
      if (accept_error) return fail(*accept_error);
      return v(text, lane, now);
    };
    s.program_path = [this] { return app / "varnock"; };
    s.check_location = [this](auto&, auto&, auto&) { return location; };
    s.download = [this](auto&, const Offer&, const fs::path& path, DownloadProgress& p) -> Result<void, UpdateError> {
      ++downloads;
      write_file(path, "archive");
      p.report("Downloading… 50%");
      return {};
    };
    s.verify_download = [](auto&, auto&, auto&) -> Result<void, UpdateError> { return {}; };
    s.stage = [](auto&, auto&, const UpdateLane& lane, const fs::path& staging) -> Result<fs::path, UpdateError> {
      fs::create_directories(staging / lane.app_name);
      return staging / lane.app_name;
    };
    s.hand_off = [this](const fs::path& a, const fs::path& n, const fs::path& v,
                        const fs::path& s) -> Result<void, UpdateError> {
      ++handoffs;
      handoff_args = {a, n, v, s};
      return {};
    };
    return s;
  }

  void start_round() {
    round_done_ = false;
    round_ = std::thread([this] {
      end_ = run_update_round(app_, updater, lane(), steps());
      round_done_ = true;
    });
  }
  RoundEnd finish() {
    round_.join();
    return *end_;
  }
  // A bound for a broken round, never a pace: every wait ends as soon as its condition holds.
  template <typename P>
  bool wait_for(P pred) {
    for (int i = 0; i < 3000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool wait_for_state(const std::string& state, std::size_t count = 1) {
    return wait_for([&] {
      std::lock_guard l(page.mu);
      std::size_t n = 0;
      for (auto& d : page.details) n += d["state"] == state;
      return n >= count;
    });
  }
  void answer(const std::string& verb) { Page::navigate(page.current_nonce(), verb + "?token=" + page.current_token()); }
  fs::path staging_dir() const { return updater / ("unpack." + pid_text(procs->current_pid())); }

  Page page;
  std::shared_ptr<PageApp> app_;
  std::mutex mu;
  std::map<std::string, Offer> offers;
  std::optional<std::string> second_catalog;
  std::optional<UpdateError> fetch_error, accept_error;
  InstallVerdict location;
  int fetches = 0;
  std::atomic<int> downloads{0}, handoffs{0};
  std::vector<fs::path> handoff_args;
  std::atomic<bool> round_done_{false};

 private:
  std::thread round_;
  std::optional<RoundEnd> end_;
};

TEST_F(Cycle, OfferOfTheRunningVersionRaisesTheFloorAndShowsNothing) {
  accept_error = UpdateError::of(UpdateErrorKind::UpToDate);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_update_round(app_, updater, lane(), steps()), RoundEnd::CheckFailed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "updater: update check: Varnock is up to date. (UpToDate)\n");
  EXPECT_EQ(read_high_water(updater).sequence, 7u);
  EXPECT_TRUE(page.details.empty());
  EXPECT_EQ(page.probes, 0);
}

TEST_F(Cycle, FailedFetchEndsTheRoundWithTheSentence) {
  fetch_error = UpdateError::of(UpdateErrorKind::Network);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_update_round(app_, updater, lane(), steps()), RoundEnd::CheckFailed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "updater: update check: The update server could not be reached.\n");
}

TEST_F(Cycle, SheetNeverReadyEndsTheRoundAfterTheLimit) {
  page.sheet_ready = false;
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_update_round(app_, updater, lane(), steps()), RoundEnd::SheetNotReady);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "updater: 0.2.0 (sequence 7) verified\n"
                 "updater: the page did not load its update sheet; not offered this launch\n");
  // Asked again and again until the limit (how many times fit in it is the scheduler's business).
  EXPECT_GE(took, update_delays().sheet_ready_limit);
  EXPECT_GE(page.probes, 2);
  EXPECT_TRUE(page.details.empty());
  EXPECT_FALSE(UpdateAnswerSlot::instance().with_round([](OpenRound* r) { return r != nullptr; }));
}

TEST_F(Cycle, AnswersBeforeReadyAreDroppedAndLaterCloses) {
  page.before_ready = {"install", "later"};
  ::testing::internal::CaptureStderr();
  start_round();
  ASSERT_TRUE(wait_for_state("offer"));
  answer("later");
  EXPECT_EQ(finish(), RoundEnd::Later);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(downloads, 0);
  auto d = *page.last_detail();
  EXPECT_EQ(d["state"], "close");
  EXPECT_EQ(page.details.size(), 2u);
}

TEST_F(Cycle, RefusedLocationOffersCannotUpdateAndIgnoresInstall) {
  location = std::string("read-only");
  ::testing::internal::CaptureStderr();
  start_round();
  ASSERT_TRUE(wait_for_state("offer"));
  auto offer = *page.last_detail();
  EXPECT_EQ(offer["buttons"], Json::parse(R"([{"label":"Close","verb":"later"}])"));
  EXPECT_NE(offer["body"].get<std::string>().find("(read-only)"), std::string::npos);
  answer("install");
  // The channel keeps its order: the Install is read, and ignored, before the Later ends the round.
  answer("later");
  EXPECT_EQ(finish(), RoundEnd::Later);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(downloads, 0);
}

TEST_F(Cycle, AnInstallLocationRefusedForAFolderNamesIt) {
  location = std::string("install location");
  fs::permissions(app, fs::perms::all);
  ::testing::internal::CaptureStderr();
  start_round();
  ASSERT_TRUE(wait_for_state("offer"));
  answer("later");
  EXPECT_EQ(finish(), RoundEnd::Later);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("updater: this copy cannot update itself: " + app.string() + " is writable by every user\n"),
            std::string::npos)
      << err;
}

TEST_F(Cycle, SuccessfulInstallHandsOverAndExits) {
  // A desktop user's umask: the backup place is still the user's alone.
  struct Umask {
    mode_t saved = ::umask(002);
    ~Umask() { ::umask(saved); }
  } desktop_umask;
  ::testing::internal::CaptureStderr();
  start_round();
  ASSERT_TRUE(wait_for_state("offer"));
  answer("install");
  EXPECT_EQ(finish(), RoundEnd::HandedOff);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("updater: installing 0.2.0 and relaunching\n"), std::string::npos) << err;
  EXPECT_EQ(app_->exit_code_, 0);
  ASSERT_EQ(handoffs, 1);
  EXPECT_EQ(handoff_args, (std::vector<fs::path>{app, staging_dir() / "Varnock", updater / "previous" / "Varnock",
                                                 staging_dir()}));
  EXPECT_TRUE(fs::is_directory(updater / "previous"));
  EXPECT_EQ(fs::status(updater / "previous").permissions(), fs::perms::owner_all);
  EXPECT_EQ(read_file(staging_dir() / "signed-catalog.json"), "catalog-1");
  EXPECT_FALSE(fs::exists(updater / (std::string(64, 'a') + ".download")));
  std::vector<std::string> progress;
  for (auto& d : page.details)
    if (d["state"] == "progress") progress.push_back(d["body"]);
  EXPECT_EQ(progress, (std::vector<std::string>{"Downloading…", "Downloading… 50%", "Checking the download…",
                                                "Relaunching…"}));
  EXPECT_EQ(page.gates, 1);
}

TEST_F(Cycle, LeaderboardWindowVetoesThenASecondInstallSucceeds) {
  app_->open("display-1");
  ::testing::internal::CaptureStderr();
  start_round();
  ASSERT_TRUE(wait_for_state("offer"));
  answer("install");
  ASSERT_TRUE(wait_for_state("offer", 2));
  auto again = *page.last_detail();
  EXPECT_EQ(again["note"], "A leaderboard window is open. Close it before updating.");
  EXPECT_EQ(again["title"], "Varnock 0.2.0 is available");
  EXPECT_FALSE(fs::exists(updater / (std::string(64, 'a') + ".download")));
  EXPECT_FALSE(fs::exists(staging_dir()));
  EXPECT_EQ(page.gates, 0);
  app_->close("display-1");
  answer("install");
  EXPECT_EQ(finish(), RoundEnd::HandedOff);
  EXPECT_EQ(downloads, 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("updater: not now: A leaderboard window is open. Close it before updating.\n"), std::string::npos);
}

TEST_F(Cycle, GateAnswersBecomeTheNote) {
  struct Case {
    bool silent;
    std::optional<std::string> reason;
    std::string note;
  } cases[] = {
      {true, std::nullopt, "Varnock could not confirm that no work is open."},
      {false, std::string("A%20session%20clock%20is%20running."), "A session clock is running."},
  };
  for (const auto& c : cases) {
    page.gate_silent = c.silent;
    page.gate_reason = c.reason;
    page.details.clear();
    ::testing::internal::CaptureStderr();
    start_round();
    ASSERT_TRUE(wait_for_state("offer"));
    answer("install");
    ASSERT_TRUE(wait_for_state("offer", 2));
    EXPECT_EQ((*page.last_detail())["note"], c.note);
    EXPECT_EQ(handoffs, 0);
    answer("later");
    EXPECT_EQ(finish(), RoundEnd::Later);
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(Cycle, CatalogReplacedBeforeTheInstallFailsWithRollback) {
  second_catalog = "catalog-2";
  offers["catalog-2"] = make_offer(8);
  ::testing::internal::CaptureStderr();
  start_round();
  ASSERT_TRUE(wait_for_state("offer"));
  answer("install");
  ASSERT_TRUE(wait_for_state("failed"));
  EXPECT_EQ((*page.last_detail())["body"],
            "The update server offered an older release than one already seen; it was refused.");
  EXPECT_EQ(handoffs, 0);
  EXPECT_FALSE(fs::exists(staging_dir()));
  answer("later");
  EXPECT_EQ(finish(), RoundEnd::Later);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("updater: update failed: Rollback\n"), std::string::npos);
}

// The helper checks the folders only once the application has quit for it; a refusal there used to
// leave the organizer at the old version with no word. The round makes the same checks first.
TEST_F(Cycle, AFolderTheHelperWouldRefuseEndsTheInstallationBeforeTheHandOff) {
  const fs::path elsewhere = root / "elsewhere";
  const struct group* own = ::getgrgid(::getegid());
  const std::string own_group_name = own ? own->gr_name : std::to_string(::getegid());
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path named;
    std::string reason;
  } cases[] = {
      {"the backup place writable by everyone",
       [&] {
         fs::create_directories(updater / "previous");
         fs::permissions(updater / "previous", fs::perms::all);
       },
       updater / "previous", "is writable by every user"},
      {"a backup that is a link",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directories(updater / "previous");
         fs::create_directory_symlink(elsewhere, updater / "previous" / "Varnock");
       },
       updater / "previous" / "Varnock", "is a symbolic link"},
      {"the installation opened to everyone after the offer", [&] { fs::permissions(app, fs::perms::all); }, app,
       "is writable by every user"},
      // The helper reads the databases afresh; a round that kept what it read at its start would
      // hand over to a helper that refuses.
      {"the user's group shared with another account after the offer",
       [&] {
         ::chmod(app.c_str(), 0770);
         set_path_trust_reader([] { return PathTrust{::geteuid(), std::nullopt}; });
       },
       app, "is writable by the group " + own_group_name + ", which is not the user's own private group"},
  };
  struct TrustFromDatabases {
    ~TrustFromDatabases() {
      set_path_trust_reader(nullptr);
      refresh_path_trust();
    }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test's own group is the user's private group when the round starts.
    set_path_trust_reader([] { return PathTrust{::geteuid(), ::getegid()}; });
    std::error_code ec;
    fs::remove_all(updater / "previous", ec);
    fs::permissions(app, fs::perms::owner_all);
    page.details.clear();
    ::testing::internal::CaptureStderr();
    start_round();
    ASSERT_TRUE(wait_for_state("offer"));
    c.make();
    const bool had_backups = fs::exists(updater / "previous");
    answer("install");
    ASSERT_TRUE(wait_for_state("failed"));
    EXPECT_EQ((*page.last_detail())["body"], "The update could not be written to disk; nothing was installed.");
    answer("later");
    EXPECT_EQ(finish(), RoundEnd::Later);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("updater: the update cannot go on: " + c.named.string() + " " + c.reason + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("updater: update failed: Io\n"), std::string::npos) << err;
    // Nothing was handed over, the program goes on, and the round left nothing behind.
    EXPECT_EQ(handoffs, 0);
    EXPECT_EQ(app_->exit_code_, -1);
    EXPECT_FALSE(fs::exists(staging_dir()));
    EXPECT_FALSE(fs::exists(updater / (std::string(64, 'a') + ".download")));
    EXPECT_EQ(fs::exists(updater / "previous"), had_backups);
  }
}

// What a helper killed at each point leaves, then the next start's round. A transaction that never
// began its swap is settled at once and the update goes ahead; one killed inside its swap keeps (or
// gets back) the one sign-in entry that every transaction shares, and nothing is offered beside it.
struct KillPoint {
  const char* name;
  std::optional<std::uint8_t> phase;  // none: the hand-off failed and took its staging folder along
  bool had_previous;
  std::function<void(const fs::path& app, const fs::path& previous)> moved;  // what the swap had done
  bool entry_left;                                                            // by the killed helper
  bool helper_running;
  bool pending;
};

class KillPoints : public Cycle, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KillPoints, NextStartSettlesOrKeepsTheSignInEntry) {
  const KillPoint& c = GetParam();
  const fs::path killed = updater / "unpack.77", killed_staged = killed / "Varnock";
  const fs::path killed_copy = updater / "helper-77-0123456789abcdef0123456789abcdef.exe";
  const fs::path prev = updater / "previous" / "Varnock", older = updater / "previous" / "Varnock.older";
  write_tree(app, kOldRelease);
  // The round makes it before every hand-off.
  fs::create_directories(prev.parent_path());
  write_file(killed_copy, "helper program");
  if (c.had_previous) write_tree(prev, kOlderRelease);
  if (c.phase) {
    write_tree(killed_staged, kNewRelease);
    write_file(killed / "transaction.json", *serialize_journal({app, killed_staged, prev, c.had_previous, *c.phase}));
  }
  if (c.moved) c.moved(app, prev);
  const auto before = read_tree(updater / "previous");
  const auto app_before = read_tree(app);
  const std::string entry = recovery_entry_name(lane());
  if (c.entry_left) {
    ASSERT_TRUE(entries->add(entry, {killed_copy.string(), "--varnock-update-recover", killed.string()}).ok());
  }
  if (c.helper_running) procs->set_in_use(killed_copy);

  ::testing::internal::CaptureStderr();
  start_round();
  if (c.pending) {
    EXPECT_EQ(finish(), RoundEnd::TransactionPending);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("updater: an earlier update is not settled yet; no update is offered until it is\n"),
              std::string::npos) << err;
    EXPECT_TRUE(page.details.empty()) << "offered beside an unsettled transaction";
    EXPECT_TRUE(fs::exists(killed / "transaction.json"));
    EXPECT_TRUE(fs::exists(killed_copy));
    EXPECT_EQ(read_tree(app), app_before);
    EXPECT_EQ(read_tree(updater / "previous"), before);
    // The sign-in recovery settles it: its entry names this transaction and the helper copy made for it.
    auto e = entries->entries();
    if (c.helper_running) {
      EXPECT_EQ(e.size(), c.entry_left ? 1u : 0u) << "a running helper's entry is its own business";
    } else {
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e.begin()->second,
                (std::vector<std::string>{killed_copy.string(), "--varnock-update-recover", killed.string()}));
    }
    return;
  }
  // Settled or never begun: the later update goes ahead, and nothing of the killed one is left.
  ASSERT_TRUE(wait_for_state("offer"));
  answer("install");
  EXPECT_EQ(finish(), RoundEnd::HandedOff);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(handoffs, 1);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(killed_copy));
  EXPECT_TRUE(entries->entries().empty());
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(read_tree(app), kOldRelease);
  EXPECT_EQ(read_tree(prev), c.had_previous ? std::optional<Tree>(kOlderRelease) : std::nullopt);
  if (c.phase) {
    EXPECT_NE(err.find("updater: an update stopped before its swap was settled (unpack.77)\n"), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Helper, KillPoints,
    ::testing::Values(
        KillPoint{"BeforeItReportedReady", std::nullopt, false, nullptr, true, false, false},
        KillPoint{"WaitingForItsApplication", 0, false, nullptr, true, false, false},
        KillPoint{"WaitingWithABackupOfAnEarlierUpdate", 0, true, nullptr, true, false, false},
        KillPoint{"MovingTheBackupAside", 0, true,
                  [](const fs::path&, const fs::path& prev) { fs::rename(prev, fs::path(prev) += ".older"); }, true,
                  false, false},
        KillPoint{"WaitingAndItsEntryReplacedByALaterHelper", 0, false, nullptr, false, false, false},
        KillPoint{"BetweenItsRenames", 2, false, [](const fs::path& app, const fs::path& prev) {
                    fs::create_directories(prev.parent_path());
                    fs::rename(app, prev);
                  }, true, false, true},
        KillPoint{"BetweenItsRenamesAndItsEntryRemovedByALaterHelper", 2, false,
                  [](const fs::path& app, const fs::path& prev) {
                    fs::create_directories(prev.parent_path());
                    fs::rename(app, prev);
                  },
                  false, false, true},
        KillPoint{"NotKilledStillWaiting", 0, false, nullptr, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A staging name that is a link (the updater folder is private, but links can be put there): the
// journal it leads to is not ours to settle, and nothing is removed through it.
TEST_F(Cycle, LinkedStagingFolderIsRemovedWithoutTouchingItsTarget) {
  write_tree(app, kOldRelease);
  const fs::path elsewhere = root / "elsewhere", linked = updater / "unpack.66";
  const std::string journal = *serialize_journal({app, linked / "Varnock", previous, false, 0});
  write_file(elsewhere / "transaction.json", journal);
  write_file(elsewhere / "Varnock" / "varnock", "someone's file");
  fs::create_directory_symlink(elsewhere, linked);

  ::testing::internal::CaptureStderr();
  start_round();
  ASSERT_TRUE(wait_for_state("offer"));
  answer("later");
  EXPECT_EQ(finish(), RoundEnd::Later);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fs::symlink_status(linked).type(), fs::file_type::not_found) << "the link was kept";
  EXPECT_EQ(read_file(elsewhere / "transaction.json"), journal);
  EXPECT_EQ(read_file(elsewhere / "Varnock" / "varnock"), "someone's file");
  EXPECT_EQ(err.find("was settled"), std::string::npos) << err;
}

// A start while a helper copy runs waits for it, with a bound (a helper that never ends does not keep
// the program from starting); a process that itself runs from a helper copy does not wait for itself.
TEST_F(Cycle, AStartWaitsForARunningHelperAtMostItsLimit) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    bool helper_running;
    bool self_is_the_helper;
    bool waits;
  };
  const Case cases[] = {
      {"no helper", false, false, false},
      {"a helper that never ends", true, false, true},
      {"the start runs from the helper copy", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    procs = std::make_shared<platform::fake::FakeProcesses>();
    platform::install_processes(procs);
    procs->set_executable(c.self_is_the_helper ? helper : app / "varnock");
    if (c.helper_running) procs->set_in_use(helper);
    const auto limit = milliseconds(300);
    ::testing::internal::CaptureStderr();
    const auto started = steady_clock::now();
    const bool waited = wait_while_update_installs(updater, limit, milliseconds(10));
    const auto took = steady_clock::now() - started;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(waited, c.waits);
    if (c.waits) {
      EXPECT_GE(took, limit);
      EXPECT_EQ(err, "updater: an update is being installed; starting once it is done\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(Cycle, TestAnswerPressesTheButtonOnlyForTheExactValue) {
  struct Case {
    const char* value;
    std::vector<std::string> clicks;
  } cases[] = {{"install", {"Install and Relaunch"}}, {"later", {"Later"}}, {"Install", {}}, {" later", {}}};
  std::size_t offers = 0;
  for (const auto& c : cases) {
    ScopedEnv env("VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER", std::string(c.value));
    page.clicks.clear();
    ::testing::internal::CaptureStderr();
    start_round();
    // This round's own offer, so the answer names this round; the press comes before the round
    // reads any answer, so it is recorded by the time the round has ended.
    ASSERT_TRUE(wait_for_state("offer", ++offers));
    answer("later");
    finish();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(page.clicks, c.clicks) << c.value;
    if (!c.clicks.empty()) {
      EXPECT_NE(err.find("updater: VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER: pressing " + c.clicks[0] + "\n"),
                std::string::npos);
    }
  }
}

TEST_F(Cycle, RoundsNeverShareANonceAndAnOldNonceIsIgnored) {
  ::testing::internal::CaptureStderr();
  start_round();
  ASSERT_TRUE(wait_for_state("offer"));
  const std::string first = page.current_nonce();
  answer("later");
  finish();
  start_round();
  ASSERT_TRUE(wait_for_state("offer", 2));
  const std::string second = page.current_nonce();
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{32}")));
  Page::navigate(first, "install?token=1");
  answer("later");
  finish();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(downloads, 0);
}

// The first Install is vetoed because the page's gate does not answer in time; then, in each order,
// what a late or repeated answer can put in the channel. None of them may start an installation:
// each answers a request that is no longer waited on.
TEST_F(Cycle, LateGateAnswersAndRepeatedInstallsAreDropped) {
  enum Step { LateSafeGate, RepeatedInstall, FreshInstall };
  struct Case {
    std::vector<Step> steps;
    int downloads;
  } cases[] = {
      {{LateSafeGate}, 1},
      {{RepeatedInstall}, 1},
      {{LateSafeGate, RepeatedInstall}, 1},
      {{RepeatedInstall, LateSafeGate}, 1},
      {{LateSafeGate, FreshInstall}, 2},  // queued before the second gate request is even sent
      {{FreshInstall, LateSafeGate}, 2},  // while, or before, the second gate request waits
  };
  page.gate_silent = true;
  for (const auto& c : cases) {
    {
      std::lock_guard l(page.mu);
      page.details.clear();
      page.gate_tokens.clear();
    }
    downloads = 0;
    ::testing::internal::CaptureStderr();
    start_round();
    ASSERT_TRUE(wait_for_state("offer"));
    const std::string first_offer = page.current_token();
    answer("install");
    ASSERT_TRUE(wait_for_state("offer", 2));
    std::size_t offers = 2;
    const std::string nonce = page.current_nonce();
    std::string late_gate;
    {
      std::lock_guard l(page.mu);
      late_gate = page.gate_tokens.at(0);
    }
    for (Step step : c.steps) {
      if (step == LateSafeGate) Page::navigate(nonce, "gate?safe=1&token=" + late_gate);
      if (step == RepeatedInstall) Page::navigate(nonce, "install?token=" + first_offer);
      if (step == FreshInstall) {
        answer("install");
        ++offers;  // its own gate is silent too: vetoed, offered again
      }
    }
    ASSERT_TRUE(wait_for_state("offer", offers));
    // The channel keeps its order: everything above is read before this Later.
    answer("later");
    ASSERT_TRUE(wait_for([&] { return round_done_.load(); }));
    EXPECT_EQ(finish(), RoundEnd::Later);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(downloads, c.downloads);
    EXPECT_EQ(handoffs, 0);
    EXPECT_EQ((*page.last_detail())["state"], "close");
  }
}

TEST_F(Cycle, StartOfARoundClearsLeftovers) {
  write_file(updater / "abc.download", "x");
  write_file(updater / "catalog.99.json", "x");
  write_file(updater / "unpack.1" / "Varnock" / "f", "x");
  write_file(updater / "unpack.2" / "transaction.json",
             *serialize_journal({app, updater / "unpack.2" / "Varnock", previous, false, 2}));
  fs::create_directories(previous.parent_path());
  write_file(updater / "high-water.json", "{}");
  fetch_error = UpdateError::of(UpdateErrorKind::Network);
  ::testing::internal::CaptureStderr();
  (void)run_update_round(app_, updater, lane(), steps());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(updater / "abc.download"));
  EXPECT_FALSE(fs::exists(updater / "catalog.99.json"));
  EXPECT_FALSE(fs::exists(updater / "unpack.1"));
  EXPECT_TRUE(fs::exists(updater / "unpack.2" / "transaction.json"));
  EXPECT_TRUE(fs::exists(updater / "high-water.json"));
  EXPECT_TRUE(fs::exists(helper));
}

// A transaction's backup folder ("previous/Varnock.older.<its staging folder>") whose staging folder
// holds no journal is a left-over no settling will move: the round removes it. One a journal names
// (readable or not) stays, and so do the folder every transaction shared before journals named their
// own, a link of that name, and everything while a helper runs (its swap is live).
TEST_F(Cycle, ABackupFolderNoJournalNamesGoesAtTheNextRound) {
  const fs::path backups = previous.parent_path();
  const fs::path unnamed = older_folder_for(previous, updater / "unpack.5");
  const fs::path named = older_folder_for(previous, updater / "unpack.6");
  const fs::path linked = older_folder_for(previous, updater / "unpack.7");
  write_tree(unnamed, kOlderRelease);
  write_tree(named, kOlderRelease);
  write_tree(backups / "Varnock.older", kOlderRelease);
  write_tree(root / "elsewhere", kOlderRelease);
  fs::create_directory_symlink(root / "elsewhere", linked);
  write_file(updater / "unpack.6" / "transaction.json", "not a journal");
  fetch_error = UpdateError::of(UpdateErrorKind::Network);
  const fs::path running = updater / "helper-9-0123456789abcdef0123456789abcdef.exe";
  write_file(running, "x");
  procs->set_in_use(running);
  ::testing::internal::CaptureStderr();
  (void)run_update_round(app_, updater, lane(), steps());
  EXPECT_EQ(read_tree(unnamed), kOlderRelease) << "removed while a helper runs";
  fs::remove(running);
  (void)run_update_round(app_, updater, lane(), steps());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(unnamed)) << err;
  EXPECT_NE(err.find("updater: removed " + unnamed.string() + ", the backup of a transaction that is settled\n"),
            std::string::npos) << err;
  EXPECT_EQ(read_tree(named), kOlderRelease);
  EXPECT_EQ(read_tree(backups / "Varnock.older"), kOlderRelease);
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(read_tree(root / "elsewhere"), kOlderRelease);
}

// The round and the sign-in recovery answer one question about a left "transaction.json": a journal
// that the recovery would settle holds every offer back; one that it refuses undoes nothing, so the
// round goes on beside it (here to its catalog check), names it once, and leaves it as it is. While a
// helper runs, every journal holds offers back: its transaction is live. Each case runs as a user
// without privileges, to whom mode 000 means unreadable; the recovery's answer is read off the folders.
TEST_F(Cycle, OnlyAJournalThatRecoveryWouldSettleHoldsBackOffers) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& journal)> make;
    std::string why;  // in the log line; empty: a journal that the recovery settles
  };
  // A swap stopped between its renames: the installed version waits in the backup folder.
  const auto journal_of = [&](const fs::path& journal, std::uint8_t phase) {
    write_tree(previous, kOldRelease);
    write_tree(journal.parent_path() / "Varnock", kNewRelease);
    return *serialize_journal({app, journal.parent_path() / "Varnock", previous, false, phase});
  };
  const auto file = [&](std::function<std::string(const fs::path&)> text,
                        fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    return [text, mode](const fs::path& journal) {
      const std::string t = text(journal);
      write_file(journal, t);
      fs::permissions(journal, mode);
    };
  };
  const auto text = [](std::string t) { return [t](const fs::path&) { return t; }; };
  const auto phase = [&](std::uint8_t p) { return [&, p](const fs::path& j) { return journal_of(j, p); }; };
  std::vector<Case> cases = {
      {"text that is no journal", file(text("not a journal")), "does not parse"},
      {"an empty file", file(text("")), "does not parse"},
      {"a journal nobody may read", file(phase(2), fs::perms::none), "cannot be read"},
      {"a folder of that name", [](const fs::path& j) { fs::create_directories(j / "x"); }, "is not a file"},
      {"a link to a journal",
       [&](const fs::path& j) {
         write_file(root / "elsewhere.json", journal_of(j, 2));
         fs::create_directories(j.parent_path());
         fs::create_symlink(root / "elsewhere.json", j);
       },
       "is a symbolic link"},
      {"a phase no swap writes", file(phase(5)), "names phase 5, which no swap writes"},
      {"more than a journal can hold",
       file([&](const fs::path& j) { return journal_of(j, 2) + std::string(16384, ' '); }),
       "is larger than 16384 bytes"},
      // A data folder moved after an interrupted update: the journal names where it was staged first.
      {"another staging folder's release",
       file([&](const fs::path& j) {
         journal_of(j, 2);
         return *serialize_journal({app, updater / "unpack.999" / "Varnock", previous, false, 2});
       }),
       "names the staged release " + (updater / "unpack.999" / "Varnock").string() + ", not its own"},
      {"a backup folder elsewhere",
       file([&](const fs::path& j) {
         journal_of(j, 2);
         return *serialize_journal({app, j.parent_path() / "Varnock", updater / "Varnock", false, 2});
       }),
       "names the backup folder " + (updater / "Varnock").string()},
      {"an installation outside the profile",
       file([&](const fs::path& j) {
         journal_of(j, 2);
         return *serialize_journal({root / "Varnock", j.parent_path() / "Varnock", previous, false, 2});
       }),
       "names an installation outside " + profile.string()},
  };
  for (std::uint8_t p = 1; p <= 4; ++p) cases.push_back({"a journal of phase " + std::to_string(p), file(phase(p)), ""});
  fetch_error = UpdateError::of(UpdateErrorKind::Network);
  const fs::path running = updater / "helper-99-0123456789abcdef0123456789abcdef.exe";
  procs->set_in_use(running);
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path left = updater / ("unpack." + std::to_string(++n)), journal = left / "transaction.json";
    std::error_code ec;
    for (fs::directory_iterator it(updater, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind("unpack.", 0) == 0) fs::remove_all(it->path());
    fs::remove_all(app, ec);
    fs::remove_all(previous.parent_path(), ec);
    c.make(journal);
    write_file(running, "helper program");
    // The running program, which a recovery that leaves no journal removed as its own copy.
    write_file(helper, "helper program");
    const auto before = read_tree(left), previous_before = read_tree(previous);
    const auto mode = fs::symlink_status(journal).permissions();
    if (::geteuid() == 0) {
      for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        EXPECT_EQ(::lchown(it->path().c_str(), varnock::testing::kNobody, varnock::testing::kNobody), 0);
    }
    varnock::testing::give_to_unprivileged(root);
    ::testing::internal::CaptureStderr();
    const std::string failed = varnock::testing::run_unprivileged([&]() -> std::string {
      const auto round = [&](const char* when, RoundEnd want) -> std::string {
        const RoundEnd end = run_update_round(app_, updater, lane(), steps());
        if (end == want) return "";
        return std::string(when) + ": the round ended " + std::to_string(static_cast<int>(end));
      };
      if (auto r = round("helper running", RoundEnd::TransactionPending); !r.empty()) return r;
      fs::remove(running);
      const RoundEnd want = c.why.empty() ? RoundEnd::TransactionPending : RoundEnd::CheckFailed;
      for (const char* when : {"first round", "second round"})
        if (auto r = round(when, want); !r.empty()) return r;
      write_file(helper, "helper program");
      (void)run_recovery_mode({helper.string(), "--varnock-update-recover", left.string()});
      return "";
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed, "");
    const std::string named = "updater: " + journal.string() + " ";
    const std::size_t at = err.find(named);
    if (c.why.empty()) {
      EXPECT_EQ(at, std::string::npos) << err;
      EXPECT_EQ(err.find("updater: an earlier update is not settled yet; no update is offered until it is\n"
                         "updater: an earlier update is not settled yet; no update is offered until it is\n"
                         "updater: an earlier update is not settled yet; no update is offered until it is\n"),
                0u) << err;
      // Settled: the journal is gone, and the installed version is back where the swap found it.
      EXPECT_EQ(err.find("transaction retained"), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
      if (c.name != "a journal of phase 4") {
        EXPECT_EQ(read_tree(app), kOldRelease);
      }
    } else {
      EXPECT_EQ(err.find("updater: an earlier update is not settled yet; no update is offered until it is\n"), 0u)
          << "a helper's live transaction did not hold the offer back\n" << err;
      EXPECT_EQ(err.find("not settled yet", err.find('\n')), std::string::npos) << err;
      EXPECT_NE(err.find(named + c.why), std::string::npos) << err;
      EXPECT_EQ(err.find(named, at + 1), std::string::npos) << "named more than once\n" << err;
      EXPECT_NE(err.find("updater: update check: "), std::string::npos) << err;
      // Refused by the recovery too: nothing moved, and the journal is where it was.
      EXPECT_NE(err.find("updater recovery: Io; transaction retained\n"), std::string::npos) << err;
      EXPECT_EQ(read_tree(left), before) << "the journal was not left where it is";
      EXPECT_EQ(fs::symlink_status(journal).permissions(), mode);
      EXPECT_FALSE(fs::exists(app));
      EXPECT_EQ(read_tree(previous), previous_before);
    }
    fs::permissions(journal, fs::perms::owner_all, ec);
  }
}

// Staging never takes a folder that holds a journal, also one named after this process's own id
// (an earlier process had it): the installation stages beside it and leaves it as it is.
TEST_F(Cycle, AJournalInThisProcessOwnStagingFolderIsNeitherEmptiedNorReused) {
  const std::string foreign =
      *serialize_journal({app, updater / "unpack.999" / "Varnock", previous, false, 2});
  // A name whose older folder holds a backup no journal names: the round removes that left-over
  // first, and the name is free again.
  const fs::path older = older_folder_for(previous, staging_dir());
  std::size_t offers_shown = 0;
  for (const std::optional<std::string>& text : {std::optional<std::string>("not a journal"), std::optional(foreign),
                                                 std::optional<std::string>()}) {
    SCOPED_TRACE(text.value_or("an older folder of that name"));
    handoffs = 0;
    if (text) {
      write_file(staging_dir() / "transaction.json", *text);
      write_file(staging_dir() / "Varnock" / "varnock", "someone's release");
    } else {
      write_tree(older, kOlderRelease);
    }
    const auto before = read_tree(staging_dir());
    ::testing::internal::CaptureStderr();
    start_round();
    ASSERT_TRUE(wait_for_state("offer", ++offers_shown));
    answer("install");
    // A failed installation keeps the round open for another answer; the bound ends the wait.
    const bool ended = wait_for([&] { return round_done_.load(); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << err;
    EXPECT_EQ(finish(), RoundEnd::HandedOff);
    EXPECT_EQ(handoffs, 1) << err;
    ASSERT_EQ(handoff_args.size(), 4u);
    const fs::path used = handoff_args[3];
    EXPECT_EQ(used.parent_path(), updater);
    EXPECT_EQ(read_file(used / "signed-catalog.json"), "catalog-1");
    if (text) {
      EXPECT_NE(used, staging_dir());
      EXPECT_TRUE(used.filename().string().starts_with(staging_dir().filename().string() + ".")) << used;
      EXPECT_EQ(read_tree(staging_dir()), before);
    } else {
      EXPECT_EQ(used, staging_dir());
      EXPECT_FALSE(fs::exists(older));
      EXPECT_NE(err.find("updater: removed " + older.string()), std::string::npos) << err;
    }
    fs::remove_all(used);
    fs::remove_all(staging_dir());
  }
}

}  // namespace
}  // namespace varnock::updater::testing

namespace varnock::updater::testing {
namespace {

TEST_F(Cycle, HelperCopiesNoProcessRunsGoOnceNoTransactionIsPending) {
  const fs::path ended = updater / "helper-17-0123456789abcdef0123456789abcdef.exe";
  const fs::path running = updater / "helper-18-0123456789abcdef0123456789abcdef.exe";
  const fs::path not_a_copy = updater / "helper-notes.exe";
  for (const fs::path& p : {ended, running, not_a_copy}) write_file(p, "x");
  procs->set_in_use(running);
  fetch_error = UpdateError::of(UpdateErrorKind::Network);
  const std::string entry = recovery_entry_name(lane());

  // A pending transaction's sign-in entry runs a helper copy: nothing of it goes.
  write_file(updater / "unpack.2" / "transaction.json",
             *serialize_journal({app, updater / "unpack.2" / "Varnock", previous, false, 2}));
  ASSERT_TRUE(entries->add(entry, {"x"}).ok());
  ::testing::internal::CaptureStderr();
  (void)run_update_round(app_, updater, lane(), steps());
  for (const fs::path& p : {ended, running, not_a_copy, helper}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(entries->entries().size(), 1u);

  fs::remove_all(updater / "unpack.2");
  (void)run_update_round(app_, updater, lane(), steps());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_FALSE(fs::exists(helper));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(not_a_copy));
  EXPECT_TRUE(entries->entries().empty());
  EXPECT_TRUE(is_helper_copy_name("helper-1-" + std::string(32, 'f') + ".exe"));
  for (const std::string& name : {"helper--" + std::string(32, 'f') + ".exe", "helper-1-" + std::string(32, 'F') + ".exe",
                                 "helper-1-" + std::string(31, 'f') + ".exe", "helper-x-" + std::string(32, 'f') + ".exe",
                                 "helper-1-" + std::string(32, 'f') + ".ex"})
    EXPECT_FALSE(is_helper_copy_name(name)) << name;
}

// A try whose swap never began is settled and its copy goes while a journal the recovery refuses
// stays; the one sign-in entry, which named that copy, is written again to name one that stays.
TEST_F(Cycle, TheEntryNamesACopyThatStaysWhenASettledTransactionsCopyGoes) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const fs::path refused_copy = updater / ("helper-3-" + hex + ".exe"), settled_copy = updater / ("helper-4-" + hex + ".exe");
  for (const fs::path& p : {refused_copy, settled_copy}) write_file(p, "x");
  // Refused until its folder is put right, when its recovery settles it.
  write_file(updater / "unpack.3" / "transaction.json",
             *serialize_journal({app, updater / "unpack.3" / "Varnock", previous, false, 1}));
  fs::permissions(updater / "unpack.3", fs::perms::all, fs::perm_options::replace);
  write_tree(updater / "unpack.4" / "Varnock", kNewRelease);
  fs::create_directories(previous.parent_path());  // the round makes it before every hand-off
  write_file(updater / "unpack.4" / "transaction.json",
             *serialize_journal({app, updater / "unpack.4" / "Varnock", previous, false, 0}));
  const std::string entry = recovery_entry_name(lane());
  ASSERT_TRUE(entries->add(entry, {settled_copy.string(), "--recover"}).ok());
  fetch_error = UpdateError::of(UpdateErrorKind::Network);
  ::testing::internal::CaptureStderr();
  (void)run_update_round(app_, updater, lane(), steps());
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(updater / "unpack.4")) << said;
  EXPECT_FALSE(fs::exists(settled_copy));
  EXPECT_TRUE(fs::exists(refused_copy));
  ASSERT_EQ(entries->entries().count(entry), 1u);
  const auto argv = entries->entries().at(entry);
  ASSERT_FALSE(argv.empty());
  EXPECT_TRUE(fs::exists(argv.front())) << argv.front();
}

// A journal left with the helper copy and the sign-in entry an earlier version made for it, through a
// round and the recovery that entry runs. Only a journal a recovery can settle, now or once what
// refuses it is put right, keeps an entry and a copy; one that nothing can settle (it cannot be read,
// or it names places that are not this installation's) keeps neither, and the entry goes on serving a
// journal beside it that can be settled. The journal itself stays as it is. Runs as a user without
// privileges, to whom mode 000 means unreadable.
TEST_F(Cycle, OnlyAJournalARecoveryCanSettleKeepsASignInEntryAndACopy) {
  struct Case {
    std::string name;
    std::function<std::string(const fs::path& staging)> journal;  // its text
    fs::perms mode;
    bool lasting;
    bool beside = false;  // a journal refused for now lies beside it, in "unpack.9"
    std::function<void(const fs::path& staging)> refuse_for_now = nullptr;
  };
  const auto of = [&](std::function<Journal(const fs::path& staging)> make) {
    return [make](const fs::path& staging) { return *serialize_journal(make(staging)); };
  };
  const auto own = [&](const fs::path& staging) { return Journal{app, staging / "Varnock", previous, false, 1}; };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
  const auto open_to_all = [](const fs::path& p) { fs::permissions(p, fs::perms::all, fs::perm_options::replace); };
  const std::vector<Case> cases = {
      {"text that is no journal", [](const fs::path&) { return std::string("not a journal"); }, rw, true},
      {"a journal nobody may read", of(own), fs::perms::none, true},
      {"a phase no swap writes", of([&](const fs::path& st) { return Journal{app, st / "Varnock", previous, false, 5}; }),
       rw, true},
      {"another staging folder's release",
       of([&](const fs::path&) { return Journal{app, updater / "unpack.999" / "Varnock", previous, false, 2}; }), rw, true},
      {"an installation outside the profile",
       of([&](const fs::path& st) { return Journal{root / "Varnock", st / "Varnock", previous, false, 2}; }), rw, true},
      {"another transaction's older folder",
       of([&](const fs::path& st) {
         return Journal{app, st / "Varnock", previous, true, 1, older_folder_for(previous, updater / "unpack.1")};
       }),
       rw, true},
      {"no journal, beside one refused for now", [](const fs::path&) { return std::string("not a journal"); }, rw, true,
       true},
      {"its staging folder open to every user", of(own), rw, false, false, open_to_all},
      {"its backup folder's parent open to every user", of(own), rw, false, false,
       [&](const fs::path&) { open_to_all(previous.parent_path()); }},
  };
  fetch_error = UpdateError::of(UpdateErrorKind::Network);
  const std::string hex = "0123456789abcdef0123456789abcdef";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(updater, ec);
    fs::remove_all(app, ec);
    fs::create_directories(previous.parent_path());
    write_tree(app, kOldRelease);
    const fs::path staging = updater / "unpack.7", journal = staging / "transaction.json";
    const fs::path copy = updater / ("helper-7-" + hex + ".exe"), beside = updater / "unpack.9";
    write_file(journal, c.journal(staging));
    fs::permissions(journal, c.mode, fs::perm_options::replace);
    write_file(copy, "the copy the version before made");
    if (c.beside) {
      write_file(beside / "transaction.json", *serialize_journal(own(beside)));
      open_to_all(beside);
    }
    if (c.refuse_for_now) c.refuse_for_now(staging);
    const auto text_before = c.mode == fs::perms::none ? std::string() : read_file(journal);
    if (::geteuid() == 0) {
      for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        EXPECT_EQ(::lchown(it->path().c_str(), varnock::testing::kNobody, varnock::testing::kNobody), 0);
    }
    varnock::testing::give_to_unprivileged(root);
    ::testing::internal::CaptureStderr();
    const std::string seen = varnock::testing::run_unprivileged([&]() -> std::string {
      std::string s;
      const auto entry = [&]() -> std::optional<std::vector<std::string>> {
        auto e = entries->entries();
        auto it = e.find(recovery_entry_name(lane()));
        if (it == e.end()) return std::nullopt;
        return it->second;
      };
      // What the version before left: its entry names the copy and this journal.
      if (!register_recovery_run_once(copy, staging, RunOnceChange::Add)) return "no entry could be laid out\n";
      const RoundEnd end = run_update_round(app_, updater, lane(), steps());
      if (end != RoundEnd::CheckFailed) s += "the round ended " + std::to_string(static_cast<int>(end)) + "\n";
      const bool kept = !c.lasting || c.beside;
      if (entry().has_value() != kept) s += kept ? "round: the entry went\n" : "round: the entry is left\n";
      if (entry() && !fs::exists(entry()->front())) s += "round: the entry runs a program that is gone\n";
      if (c.beside && entry() && entry()->back() != beside.string()) s += "round: the entry serves no journal left\n";
      if (fs::exists(copy) != kept) s += kept ? "round: its copy went\n" : "round: its copy is left\n";

      // The sign-in the version before's entry ran, from the copy it made.
      write_file(copy, "the copy the version before made");
      if (!register_recovery_run_once(copy, staging, RunOnceChange::Add)) return s + "no entry could be laid out again\n";
      procs->set_executable(copy);
      if (run_recovery_mode({copy.string(), "--varnock-update-recover", staging.string()}))
        s += "the recovery settled it\n";
      if (entry().has_value() != kept) s += kept ? "sign-in: the entry went\n" : "sign-in: the entry is left\n";
      if (c.beside && entry() && entry()->back() != beside.string()) s += "sign-in: the entry serves no journal left\n";
      if (entry() && !fs::exists(entry()->front())) s += "sign-in: the entry runs a program that is gone\n";
      if (c.lasting && !c.beside && fs::exists(copy)) s += "sign-in: its copy is left\n";
      return s;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, "") << err;
    // Named by the round once, with where it lies; the journal is left as it was.
    const std::string named = "updater: " + journal.string() + " ";
    EXPECT_NE(err.find(named), std::string::npos) << err;
    if (c.lasting) {
      EXPECT_NE(err.find("no update could settle it, so it is left where it is and holds back no update\n"),
                std::string::npos) << err;
      EXPECT_NE(err.find("updater recovery: " + journal.string() + " "), std::string::npos) << err;
    }
    fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (!text_before.empty()) {
      EXPECT_EQ(read_file(journal), text_before);
    }
    EXPECT_EQ(read_tree(app), kOldRelease);
  }
}

}  // namespace
}  // namespace varnock::updater::testing

namespace varnock::updater::testing {
namespace {

// A swap stopped at `phase` (what the swap had done before it announced that phase), with the
// journal, the helper copy made for it and the sign-in entry its helper registered, as rounds,
// sign-in recoveries and a user meet them. Each check runs as a user without privileges (see
// OnlyAJournalThatRecoveryWouldSettleHoldsBackOffers) and answers what it saw, "" when all held.
class UnsettledSwap : public Cycle {
 protected:
  struct Swap {
    fs::path staging, copy;
    Journal journal;
  };
  void SetUp() override {
    Cycle::SetUp();
    if (staged_catalog_for(kNewRelease).empty()) GTEST_SKIP() << "built with another update key";
    page.later_on_offer = true;
    fetch_error.reset();
    running = root / "running" / "varnock";
    write_file(running, "the running program");
  }
  // Laid out as root in an empty updater folder, then handed to the user the checks run as.
  Swap stopped_swap(const std::string& id, std::uint8_t phase, bool had_previous) {
    std::error_code ec;
    fs::remove_all(updater, ec);
    fs::remove_all(app, ec);
    fs::create_directories(updater);
    Swap w{updater / ("unpack." + id), updater / ("helper-" + id + "-0123456789abcdef0123456789abcdef.exe"), {}};
    w.journal = {app, w.staging / "Varnock", previous, had_previous, phase};
    write_tree(app, kOldRelease);
    fs::create_directories(previous.parent_path());  // the round makes it before every hand-off
    if (had_previous) write_tree(previous, kOlderRelease);
    write_tree(w.journal.new_, kNewRelease);
    if (phase >= 1 && had_previous) fs::rename(previous, older_folder(w.journal));
    if (phase >= 2) fs::rename(app, previous);
    if (phase >= 3) fs::rename(w.journal.new_, app);
    write_file(w.staging / "transaction.json", *serialize_journal(w.journal));
    // The journal is of an earlier version (five members): the catalog the round staged tells its
    // release from a later one.
    write_file(w.staging / "signed-catalog.json", staged_catalog_for(kNewRelease));
    write_file(w.copy, "the program of the helper that stopped");
    fs::permissions(w.copy, fs::perms::owner_all, fs::perm_options::replace);
    // Its helper registered the entry before it began the swap.
    EXPECT_TRUE(register_recovery_run_once(w.copy, w.staging, RunOnceChange::Add).ok());
    return w;
  }
  void hand_over_tree() {
    if (::geteuid() == 0) {
      for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        EXPECT_EQ(::lchown(it->path().c_str(), varnock::testing::kNobody, varnock::testing::kNobody), 0);
    }
    varnock::testing::give_to_unprivileged(root);
  }
  // Whether another account shares the user's group: a folder that group may write is then refused.
  static void group_shared(bool shared) {
    if (shared) set_path_trust_reader([] { return PathTrust{::geteuid(), std::nullopt}; });
    else set_path_trust_reader([] { return PathTrust{::geteuid(), ::getegid()}; });
    refresh_path_trust();
  }
  std::string round(const char* when, RoundEnd want) {
    procs->set_executable(running);
    const RoundEnd end = run_update_round(app_, updater, lane(), steps());
    if (end == want) return "";
    return std::string(when) + ": the round ended " + std::to_string(static_cast<int>(end)) + ", not " +
           std::to_string(static_cast<int>(want)) + "\n";
  }
  // What the next sign-in runs: the recovery that the entry names, from the program it names.
  std::string sign_in(const char* when) {
    auto e = entries->entries();
    auto it = e.find(recovery_entry_name(lane()));
    if (it == e.end()) return std::string(when) + ": no sign-in entry\n";
    const std::vector<std::string>& argv = it->second;
    if (argv.size() != 3 || argv[1] != "--varnock-update-recover") return std::string(when) + ": the entry is not a recovery\n";
    const fs::path program = argv[0];
    if (program.parent_path() != updater || !is_helper_copy_name(program.filename().string()))
      return std::string(when) + ": the entry runs " + program.string() + ", no helper copy\n";
    if (!fs::is_regular_file(program) || ::access(program.c_str(), X_OK) != 0)
      return std::string(when) + ": the entry's program " + program.string() + " is gone\n";
    procs->set_executable(program);
    (void)run_recovery_mode(argv);
    return "";
  }
  static std::string differs(const char* what, const std::optional<Tree>& seen, const std::optional<Tree>& want) {
    if (seen == want) return "";
    const auto text = [](const std::optional<Tree>& t) {
      if (!t) return std::string("(none)");
      std::string out;
      for (const auto& [k, v] : *t) out += k + "=" + v + " ";
      return out;
    };
    return std::string(what) + ": " + text(seen) + "instead of " + text(want) + "\n";
  }
  // Settled: no journal, the version the swap replaced is back, and so is the backup of the update
  // before it; the staged release is where it was staged.
  std::string settled(const Swap& w, const std::optional<Tree>& backup) {
    std::string seen;
    if (fs::exists(fs::symlink_status(w.staging / "transaction.json"))) seen += "the journal is left\n";
    seen += differs("installation", read_tree(app), kOldRelease);
    seen += differs("backup", read_tree(previous), backup);
    seen += differs("older folder", read_tree(older_folder(w.journal)), std::nullopt);
    seen += differs("staged release", read_tree(w.journal.new_), kNewRelease);
    return seen;
  }
  std::vector<std::string> helper_copies() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(updater))
      if (is_helper_copy_name(e.path().filename().string())) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path running;
};

struct TrustFromDatabases {
  ~TrustFromDatabases() {
    set_path_trust_reader(nullptr);
    refresh_path_trust();
  }
};

// A journal that holds offers back can always be settled, and once it is, an update is offered:
// refused for a while and then accepted (another account left the user's group), or with its helper
// copy or its sign-in entry gone. While it is refused the round offers beside it and keeps what
// settles it; once it is accepted the round holds offers back and gives it a copy and an entry; the
// recovery the entry names settles it; the next round offers the update and clears the copies.
TEST_F(UnsettledSwap, AJournalThatHoldsOffersBackIsAlwaysSettledThenAnUpdateIsOffered) {
  struct Case {
    const char* name;
    std::uint8_t phase;
    bool had_previous;
    bool refused_first;
    std::function<void(const Swap&)> change;  // after the swap stopped
  };
  const Case cases[] = {
      {"refused while its older folder is open to a shared group, then accepted", 3, true, true,
       [&](const Swap& w) { fs::permissions(older_folder(w.journal), fs::perms::group_write, fs::perm_options::add); }},
      {"refused while its staging folder is open to a shared group, its copy gone meanwhile", 2, true, true,
       [&](const Swap& w) {
         fs::permissions(w.staging, fs::perms::group_write, fs::perm_options::add);
         fs::remove(w.copy);
       }},
      {"its helper copy gone, its entry left", 2, false, false, [&](const Swap& w) { fs::remove(w.copy); }},
      {"its helper copy and its entry gone", 1, true, false,
       [&](const Swap& w) {
         fs::remove(w.copy);
         ASSERT_TRUE(entries->remove(recovery_entry_name(lane())).ok());
       }},
  };
  TrustFromDatabases restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Swap w = stopped_swap("77", c.phase, c.had_previous);
    c.change(w);
    const std::optional<Tree> backup = c.had_previous ? std::optional<Tree>(kOlderRelease) : std::nullopt;
    hand_over_tree();
    ::testing::internal::CaptureStderr();
    const std::string seen = varnock::testing::run_unprivileged([&]() -> std::string {
      std::string s;
      if (c.refused_first) {
        group_shared(true);
        const auto journal_before = read_tree(w.staging);
        const auto copies_before = helper_copies();
        const bool had_entry = !entries->entries().empty();
        // Refused: it can undo nothing now, so the update is offered beside it.
        s += round("refused", RoundEnd::Later);
        if (read_tree(w.staging) != journal_before) s += "refused: the journal's folder changed\n";
        const auto copies_after = helper_copies();
        for (const std::string& c : copies_before)
          if (std::find(copies_after.begin(), copies_after.end(), c) == copies_after.end())
            s += "refused: the round removed a helper copy\n";
        // The entry it keeps runs a program that exists (a fresh copy where its own is gone).
        for (const auto& [name, argv] : entries->entries())
          if (argv.empty() || !fs::exists(argv.front())) s += "refused: the sign-in entry's program is gone\n";
        if (had_entry && entries->entries().empty()) s += "refused: the round removed the sign-in entry\n";
      }
      group_shared(false);
      // Accepted: nothing is offered until it is settled, and the entry can settle it.
      s += round("accepted", RoundEnd::TransactionPending);
      s += round("accepted, again", RoundEnd::TransactionPending);
      if (!fs::exists(w.copy)) {
        // Made afresh from the running program, as an installation makes one, named after the journal.
        const auto e = entries->entries();
        const fs::path made = e.empty() ? fs::path() : fs::path(e.begin()->second.at(0));
        if (made.filename().string().rfind("helper-77-", 0) != 0 || read_file(made) != "the running program" ||
            (fs::status(made).permissions() & fs::perms::all) != fs::perms::owner_all)
          s += "accepted: the entry runs " + made.string() + ", no fresh copy of the running program\n";
        if (helper_copies().size() != 1) s += "accepted: a copy was made at each round\n";
      }
      s += sign_in("accepted");
      s += settled(w, backup);
      if (!entries->entries().empty()) s += "settled: the sign-in entry is left\n";
      s += round("settled", RoundEnd::Later);
      if (!helper_copies().empty()) s += "settled: a helper copy is left\n";
      return s;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, "") << err;
  }
}

// A later update tried while an earlier swap's journal is refused (a folder it names is open to a
// group another account is in): the earlier swap stopped once its new version was in place, and its
// older folder (the one every transaction shared, as its version wrote it) holds the backup its
// settling puts back. The retry's swap keeps its own backup in a folder of its own, so it is never
// refused for the earlier one's; then the two are settled in every order that can happen. Whatever
// the order, one installation is left, a completed update is never undone (the earlier swap's journal,
// of an earlier version, tells by its staged catalog), and the earlier swap's backup is moved by its
// own settling only.
TEST_F(UnsettledSwap, ARetryBesideAnUnsettledSwapAndEveryOrderOfTheirSettling) {
  const Tree kRetryRelease{{"varnock", "retry program"}};
  enum class Order {
    RetryCompletesThenEarlierRecovers,
    RetryRecoversThenEarlierRecovers,
    EarlierRecoversThenRetryRecovers,
    RetrySettledAtTheNextStartThenEarlierRecovers,
  };
  struct Folders {
    std::optional<Tree> app, previous, earlier_staged, retry_staged, earlier_older, retry_older;
  };
  const struct Case {
    const char* name;
    Order order;
    std::optional<std::uint8_t> retry_stopped_at;  // none: its swap runs to the end
    Folders after;
  } cases[] = {
      {"the retry completes, then the earlier swap's recovery", Order::RetryCompletesThenEarlierRecovers, std::nullopt,
       // The retry is never undone: the earlier swap's release is its backup, and the backup of the
       // update before goes, as `previous` accounts for it.
       {kRetryRelease, kNewRelease, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"the retry stopped between its renames, its recovery, then the earlier one's",
       Order::RetryRecoversThenEarlierRecovers, 2,
       {kOldRelease, kOlderRelease, kNewRelease, kRetryRelease, std::nullopt, std::nullopt}},
      {"the retry stopped between its renames, the earlier one's recovery, then its own",
       Order::EarlierRecoversThenRetryRecovers, 2,
       // The retry's backup finds `previous` taken by the earlier one's: no settling will move it, and
       // it goes rather than stay with no journal naming it.
       {kNewRelease, kOlderRelease, std::nullopt, kRetryRelease, std::nullopt, std::nullopt}},
      {"the retry stopped moving its backup aside, settled at the next start, then the earlier one's recovery",
       Order::RetrySettledAtTheNextStartThenEarlierRecovers, 0,
       {kOldRelease, kOlderRelease, kNewRelease, std::nullopt, std::nullopt, std::nullopt}},
  };
  TrustFromDatabases restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Swap earlier = stopped_swap("77", 3, true);
    fs::permissions(earlier.staging, fs::perms::group_write, fs::perm_options::add);
    const fs::path retry = updater / "unpack.88", retry_copy = updater / "helper-88-0123456789abcdef0123456789abcdef.exe";
    const fs::path retry_older = older_folder_for(previous, retry);
    const Journal handed{app, retry / "Varnock", previous, true, 0, retry_older};
    write_tree(handed.new_, kRetryRelease);
    write_file(retry_copy, "the program of the retry's helper");
    fs::permissions(retry_copy, fs::perms::owner_all, fs::perm_options::replace);
    if (c.retry_stopped_at) {
      // What its swap had done when it stopped, and the journal it had written.
      Journal stopped = handed;
      stopped.phase = *c.retry_stopped_at;
      fs::rename(previous, retry_older);
      if (stopped.phase >= 2) fs::rename(app, previous);
      write_file(retry / "transaction.json", *serialize_journal(stopped));
    } else {
      write_file(retry / "transaction.json", *serialize_journal(handed));
    }
    hand_over_tree();
    ::testing::internal::CaptureStderr();
    const std::string seen = varnock::testing::run_unprivileged([&]() -> std::string {
      std::string s;
      group_shared(true);
      // A recovery as the sign-in entry of the transaction staged in `staging` runs it.
      const auto recover = [&](const char* when, const fs::path& copy, const fs::path& staging) {
        if (!register_recovery_run_once(copy, staging, RunOnceChange::Add)) return std::string(when) + ": no entry\n";
        return sign_in(when);
      };
      switch (c.order) {
        case Order::RetryCompletesThenEarlierRecovers:
          if (!register_recovery_run_once(retry_copy, retry, RunOnceChange::Add)) s += "the retry's entry was not written\n";
          if (!swap_installation(app, handed.new_, previous, retry / "transaction.json", lane()))
            s += "the retry's swap did not go ahead beside the earlier swap's backup\n";
          s += differs("installed by the retry", read_tree(app), kRetryRelease);
          group_shared(false);
          s += recover("the earlier swap's sign-in", earlier.copy, earlier.staging);
          break;
        case Order::RetryRecoversThenEarlierRecovers:
          s += recover("the retry's sign-in", retry_copy, retry);
          s += differs("the earlier swap's backup after the retry's recovery", read_tree(older_folder(earlier.journal)),
                       kOlderRelease);
          group_shared(false);
          s += recover("the earlier swap's sign-in", earlier.copy, earlier.staging);
          break;
        case Order::EarlierRecoversThenRetryRecovers:
          group_shared(false);
          s += recover("the earlier swap's sign-in", earlier.copy, earlier.staging);
          s += recover("the retry's sign-in", retry_copy, retry);
          break;
        case Order::RetrySettledAtTheNextStartThenEarlierRecovers:
          s += round("the next start", RoundEnd::Later);
          if (fs::exists(retry)) s += "the retry was not settled at the next start\n";
          if (fs::exists(retry_copy)) s += "the settled retry's helper copy is left\n";
          if (!fs::exists(earlier.copy)) s += "the earlier swap's helper copy went\n";
          s += differs("the earlier swap's backup after the next start", read_tree(older_folder(earlier.journal)),
                       kOlderRelease);
          group_shared(false);
          s += round("the earlier swap accepted", RoundEnd::TransactionPending);
          s += sign_in("the earlier swap's sign-in");
          break;
      }
      for (const fs::path& j : {earlier.staging / "transaction.json", retry / "transaction.json"})
        if (fs::exists(fs::symlink_status(j))) s += j.string() + " is left\n";
      s += differs("installation", read_tree(app), c.after.app);
      s += differs("backup", read_tree(previous), c.after.previous);
      s += differs("the earlier swap's staged release", read_tree(earlier.journal.new_), c.after.earlier_staged);
      s += differs("the retry's staged release", read_tree(handed.new_), c.after.retry_staged);
      s += differs("the earlier swap's older folder", read_tree(older_folder(earlier.journal)), c.after.earlier_older);
      s += differs("the retry's older folder", read_tree(retry_older), c.after.retry_older);
      s += round("settled", RoundEnd::Later);
      if (!helper_copies().empty()) s += "settled: a helper copy is left\n";
      return s;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, "") << err;
  }
}

}  // namespace
}  // namespace varnock::updater::testing
