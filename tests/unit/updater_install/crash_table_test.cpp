// The swap killed at every journal write and every rename, then settled by the recovery mode: each
// run must end with exactly the old or exactly the new installation, and settling again must change
// nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install_fixture.h"
#include "updater/install_journal.h"

namespace varnock::updater::testing {
namespace {

int g_kill_at = 0;
int g_steps = 0;

void kill_at_step(std::string_view) {
  ++g_steps;
  if (g_steps == g_kill_at) ::raise(SIGKILL);
}

struct Snapshot {
  std::optional<Tree> app, staged, previous, older;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class CrashTable : public InstallFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    write_tree(app, kOldRelease);
    write_tree(staged, kNewRelease);
    if (had_previous()) write_tree(previous, kOlderRelease);
    else fs::create_directories(previous.parent_path());
  }
  bool had_previous() const { return GetParam(); }
  fs::path older() const { return updater / "previous" / "Varnock.older.unpack.4242"; }
  Snapshot snapshot() const { return {read_tree(app), read_tree(staged), read_tree(previous), read_tree(older())}; }

  // Runs the swap in a child process killed at step `n`; answers whether the kill happened.
  bool swap_killed_at(int n) {
    pid_t pid = ::fork();
    if (pid == 0) {
      g_kill_at = n;
      g_steps = 0;
      set_swap_step_hook(kill_at_step);
      auto r = swap_installation(app, staged, previous, staging / "transaction.json", lane());
      ::_exit(r.ok() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "an uninterrupted swap failed";
      return false;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return true;
  }
};

TEST_P(CrashTable, EveryInterruptionSettlesToExactlyOneInstallation) {
  const Snapshot old_installed{kOldRelease, kNewRelease, had_previous() ? std::optional(kOlderRelease) : std::nullopt,
                               std::nullopt};
  const Snapshot new_installed{kNewRelease, std::nullopt, kOldRelease, std::nullopt};

  int killed_runs = 0;
  for (int n = 1; n < 40; ++n) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    const bool killed = swap_killed_at(n);
    const fs::path journal_path = staging / "transaction.json";
    std::optional<Journal> journal;
    if (fs::exists(journal_path)) journal = *deserialize_journal(read_file(journal_path));

    if (journal) {
      // The sign-in entry's copy, which a recovery that leaves no journal removes.
      if (!fs::exists(helper)) write_file(helper, "helper program");
      ::testing::internal::CaptureStderr();
      auto recovered = run_recovery_mode({helper.string(), "--varnock-update-recover", staging.string()});
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(recovered.ok()) << fmt_update_error(recovered.error());
      EXPECT_FALSE(fs::exists(journal_path));
      EXPECT_TRUE(entries->entries().empty());
    }
    const Snapshot settled = snapshot();
    const bool is_old = settled == old_installed;
    const bool is_new = settled == new_installed;
    EXPECT_TRUE(is_old || is_new);
    if (journal) {
      EXPECT_EQ(is_new, journal->phase == 4);
    }

    if (journal) {
      ASSERT_TRUE(settle_installation(*journal).ok());
      EXPECT_EQ(snapshot(), settled) << "settling twice changed the folders";
    }
    if (!killed) {
      EXPECT_TRUE(is_new);
      break;
    }
    ++killed_runs;
    // Put the old installation back for the next run.
    for (const fs::path& p : {app, staged, previous, older(), staging / "transaction.next"}) fs::remove_all(p);
    write_tree(app, kOldRelease);
    write_tree(staged, kNewRelease);
    if (had_previous()) write_tree(previous, kOlderRelease);
  }
  // Journal writes (temporary file and move) for five phases, two or three renames, the start, and
  // the removal of the older folder.
  EXPECT_GE(killed_runs, had_previous() ? 15 : 13);
}

INSTANTIATE_TEST_SUITE_P(PreviousFolder, CrashTable, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SecondUpdate" : "FirstUpdate"; });

}  // namespace
}  // namespace varnock::updater::testing
