// The hand-off with real child processes: a small script stands in for the helper copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/private_folder.h"
#include "install_fixture.h"
#include "platform/linux/minizip_reader.h"
#include "platform/linux/posix_processes.h"
#include "platform/linux/xdg_autostart.h"
#include "support/release_builder.h"
#include "updater/file_ops.h"
#include "updater/high_water.h"
#include "updater/install_journal.h"
#include "updater/install_location.h"
#include "updater/staging.h"

namespace varnock::updater::testing {
namespace {

// The helper reports and ends between the parent's look for its report and its look at the helper's
// end: the report is written, and the helper has ended, when the parent first asks whether it has.
class ReportsBeforeTheExitLook final : public platform::ChildProcess {
 public:
  ReportsBeforeTheExitLook(std::unique_ptr<platform::ChildProcess> real, fs::path ready)
      : real_(std::move(real)), ready_(std::move(ready)) {}
  std::uint32_t pid() const override { return real_->pid(); }
  Result<bool> has_exited() override {
    write_file(ready_, "ready");
    if (auto status = real_->wait(); !status) return fail(status.error());
    return true;
  }
  void kill_and_wait() override { real_->kill_and_wait(); }
  Result<int> wait() override { return real_->wait(); }

 private:
  std::unique_ptr<platform::ChildProcess> real_;
  fs::path ready_;
};

// Real processes, but "the running program" is the given script.
class ScriptProcesses final : public platform::Processes {
 public:
  explicit ScriptProcesses(fs::path script) : script_(std::move(script)) {}
  Result<std::unique_ptr<platform::ChildProcess>> spawn(const platform::ProcessSpec& spec) override {
    ++spawns;
    auto child = real_.spawn(spec);
    if (child) spawned_pid = (*child)->pid();
    // A helper that has reported by the time its parent first looks, however late that is.
    if (child && report_as_spawned) write_file(fs::path(spec.args.back()) / kHelperReadyFile, "ready");
    if (child && report_before_exit_look)
      return std::unique_ptr<platform::ChildProcess>(std::make_unique<ReportsBeforeTheExitLook>(
          std::move(*child), fs::path(spec.args.back()) / kHelperReadyFile));
    return child;
  }
  Result<std::unique_ptr<platform::ProcessWatch>> watch(std::uint32_t pid) override { return real_.watch(pid); }
  std::uint32_t current_pid() override { return real_.current_pid(); }
  Result<fs::path> current_executable() override { return script_; }
  Result<fs::path> running_image() override { return script_; }
  bool program_in_use(const fs::path& program) override { return real_.program_in_use(program); }
  int spawns = 0;
  std::uint32_t spawned_pid = 0;
  bool report_as_spawned = false;
  bool report_before_exit_look = false;

 private:
  platform::linux_impl::PosixProcesses real_;
  fs::path script_;
};

class HandOff : public InstallFixture {
 protected:
  HandOff() { runs_programs_ = true; }
  void use_helper_script(const std::string& body) {
    script = root / "helper.sh";
    write_file(script, "#!/bin/sh\n" + body);
    fs::permissions(script, fs::perms::owner_all);
    procs_ = std::make_shared<ScriptProcesses>(script);
    platform::install_processes(procs_);
    fs::create_directories(staged);
    fs::create_directories(app);
    // The limit stays the program's own: a helper that reports or ends does so long before it, even
    // on a loaded machine. Only the test of the limit itself shortens it.
    update_delays().handoff_poll = std::chrono::milliseconds(10);
  }
  Result<void, UpdateError> hand_off() { return hand_off_to_update_helper(app, staged, previous, staging); }
  std::vector<fs::path> helper_copies() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(updater))
      if (e.path().filename().string().rfind("helper-", 0) == 0 && e.path() != helper) out.push_back(e.path());
    return out;
  }
  fs::path script;
  std::shared_ptr<ScriptProcesses> procs_;
};

TEST_F(HandOff, HelperThatTakesOverGetsItsSixArgumentsAndALogLine) {
  use_helper_script(
      "printf '%s\\n' \"$@\" > \"$6/args\"\n"
      "printf '%s' \"${VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER-unset}|$(pwd)\" > \"$6/env\"\n"
      "echo from-helper\n"
      "printf ready > \"$6/helper-ready\"\n");
  ScopedEnv answer("VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER", "install");
  write_tree(previous, kOlderRelease);
  ASSERT_TRUE(hand_off().ok());

  const std::string pid = pid_text(procs_->current_pid());
  EXPECT_EQ(read_file(staging / "args"), "--varnock-update-helper\n" + pid + "\n" + app.string() + "\n" +
                                             staged.string() + "\n" + previous.string() + "\n" + staging.string() + "\n");
  EXPECT_EQ(read_file(staging / "env"), "unset|" + updater.string());

  auto copies = helper_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(), std::regex("helper-" + pid + "-[0-9a-f]{32}\\.exe")));
  EXPECT_EQ(read_file(copies[0]), read_file(script));

  auto journal = deserialize_journal(read_file(staging / "transaction.json"));
  ASSERT_TRUE(journal.ok());
  // The backup of the update before waits in a folder of this transaction's own during the swap.
  EXPECT_EQ(*journal, (Journal{app, staged, previous, true, 0, updater / "previous" / "Varnock.older.unpack.4242"}));

  const std::string log = read_file(updater / "helper.log");
  EXPECT_TRUE(std::regex_match(log, std::regex("updater handoff: time=[0-9]+ version=0\\.1\\.48 parent=" + pid +
                                               "\n(from-helper\n)?")))
      << log;
}

TEST_F(HandOff, HelperThatEndsAtOnceFails) {
  use_helper_script("exit 3\n");
  auto start = std::chrono::steady_clock::now();
  auto r = hand_off();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::io());
  EXPECT_LT(std::chrono::steady_clock::now() - start, update_delays().handoff_limit) << "not held to the limit";
}

TEST_F(HandOff, HelperThatNeverReportsIsKilledAtTheLimit) {
  use_helper_script("exec sleep 30\n");
  update_delays().handoff_limit = std::chrono::milliseconds(400);
  auto r = hand_off();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::io());
  ASSERT_NE(procs_->spawned_pid, 0u);
  EXPECT_NE(::kill(static_cast<pid_t>(procs_->spawned_pid), 0), 0) << "the helper still runs";
}

// The parent thread may first look only after the limit (a loaded machine): a helper that reported
// has taken over all the same, and is not killed.
TEST_F(HandOff, AHelperThatReportedIsNotKilledWhenItsParentLooksLate) {
  use_helper_script("printf ready > \"$6/helper-ready\"\n");
  update_delays().handoff_limit = std::chrono::milliseconds(0);
  procs_->report_as_spawned = true;
  EXPECT_TRUE(hand_off().ok());
}

// A helper that reports and then ends (as the test helpers here do) has reported: the parent that
// looked for the report just before it came, and at the helper's end just after, must not call the
// hand-off failed.
TEST_F(HandOff, AHelperThatReportsAndEndsBetweenTheParentsLooksHasTakenOver) {
  use_helper_script("exit 0\n");
  procs_->report_before_exit_look = true;
  EXPECT_TRUE(hand_off().ok());
}

TEST_F(HandOff, LinkedLogFailsBeforeAnythingStarts) {
  use_helper_script("printf ready > \"$6/helper-ready\"\n");
  write_file(root / "elsewhere.log", "");
  fs::create_symlink(root / "elsewhere.log", updater / "helper.log");
  auto r = hand_off();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::io());
  EXPECT_EQ(procs_->spawns, 0);
  EXPECT_EQ(read_file(root / "elsewhere.log"), "");
}

TEST_F(HandOff, EachHandOffUsesItsOwnHelperCopy) {
  use_helper_script("printf ready > \"$6/helper-ready\"\n");
  ASSERT_TRUE(hand_off().ok());
  fs::remove(staging / "helper-ready");
  ASSERT_TRUE(hand_off().ok());
  EXPECT_EQ(helper_copies().size(), 2u);
}


// Desktop users run with umask 002 and a private group. Whatever the umask, every folder the
// updater makes is 0700, every record 0600 and the program copy 0700.
TEST_F(HandOff, EverythingTheUpdaterMakesIsPrivateUnderUmask002) {
  struct Umask {
    mode_t saved = ::umask(002);
    ~Umask() { ::umask(saved); }
  } desktop_umask;
  platform::set_zip_reader(platform::make_minizip_reader());

  // Set-up on a first start: the application's folder and the updater folder.
  const fs::path local_data = root / "first-start";
  fs::create_directory(local_data);
  auto fresh = ensure_updater_dir(local_data, lane());
  ASSERT_TRUE(fresh.ok());

  // Staging a release with a folder two levels deep, the records of the round, the hand-off.
  const std::map<std::string, std::string> files{{"varnock", "new program"}, {"resources/deep/notes.txt", "notes"}};
  Offer offer = varnock::testing::make_release(varnock::testing::test_lane("linux"), unix_time_now()).offer;
  offer.manifest.payload = varnock::testing::payload_digests(files);
  const fs::path download = updater / "release.download";
  write_file(download, varnock::testing::build_zip(varnock::testing::release_entries("Varnock", files)));
  auto made = verify_update_archive(download, offer, lane(), staging);
  platform::set_zip_reader(nullptr);
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_TRUE(write_file_atomically(staging / kSignedCatalogFile, "catalog"));
  ASSERT_TRUE(write_high_water(updater, offer).ok());
  use_helper_script("printf ready > \"$6/helper-ready\"\n");
  ASSERT_TRUE(hand_off().ok());
  auto copies = helper_copies();
  ASSERT_EQ(copies.size(), 1u);

  // The sign-in entry of the helper, in a configuration folder that does not exist yet.
  ScopedEnv config("XDG_CONFIG_HOME", (root / "new-config").string());
  ASSERT_TRUE(platform::linux_impl::XdgAutostart().add("VarnockUpdate-test", {copies[0].string()}).ok());
  ASSERT_FALSE(make_private_folders(root / "a" / "b"));

  struct Case {
    fs::path path;
    unsigned mode;
  } cases[] = {
      {local_data / "app.zabrio.varnock.engine", 0700},
      {*fresh, 0700},
      {staging, 0700},
      {staged, 0700},
      {staged / "resources", 0700},
      {staged / "resources" / "deep", 0700},
      {staged / "varnock", 0600},
      {staged / "resources" / "deep" / "notes.txt", 0600},
      {staging / kSignedCatalogFile, 0600},
      {staging / "transaction.json", 0600},
      {updater / "high-water.json", 0600},
      {updater / "helper.log", 0600},
      {copies[0], 0700},
      {root / "new-config" / "autostart", 0700},
      {root / "new-config" / "autostart" / "VarnockUpdate-test.desktop", 0600},
      {root / "a", 0700},
      {root / "a" / "b", 0700},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
}

}  // namespace
}  // namespace varnock::updater::testing
