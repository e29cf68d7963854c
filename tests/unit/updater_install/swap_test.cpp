#include <gtest/gtest.h>

#include <functional>

#include "install_fixture.h"
#include "updater/install_journal.h"

namespace varnock::updater::testing {
namespace {

class Swap : public InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    write_tree(app, kOldRelease);
    write_tree(staged, kNewRelease);
    journal = staging / "transaction.json";
  }
  // The older folder every transaction shared before journals named their own.
  fs::path older() const { return updater / "previous" / "Varnock.older"; }
  // This transaction's own (staged in "unpack.4242").
  fs::path own_older() const { return updater / "previous" / "Varnock.older.unpack.4242"; }
  Result<void, UpdateError> swap() { return swap_installation(app, staged, previous, journal, lane()); }
  fs::path journal;
};

TEST_F(Swap, FirstUpdateKeepsTheReplacedVersionInPrevious) {
  fs::create_directories(previous.parent_path());
  ASSERT_TRUE(swap().ok());
  EXPECT_EQ(read_tree(app), kNewRelease);
  EXPECT_EQ(read_tree(previous), kOldRelease);
  EXPECT_FALSE(fs::exists(own_older()));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(journal));
  auto started = procs->spawned();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, app / "varnock");
  EXPECT_EQ(started[0].working_dir, app);
  EXPECT_TRUE(started[0].args.empty());
  EXPECT_EQ(started[0].unset_env, std::vector<std::string>{"VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER"});
  EXPECT_FALSE(started[0].output_file.has_value());
}

TEST_F(Swap, SecondUpdateDropsTheOlderBackup) {
  write_tree(previous, kOlderRelease);
  ASSERT_TRUE(swap().ok());
  EXPECT_EQ(read_tree(app), kNewRelease);
  EXPECT_EQ(read_tree(previous), kOldRelease);
  EXPECT_FALSE(fs::exists(own_older()));
}

// A backup kept for another transaction's settling (in the folder every transaction shared before
// journals named their own, or in another transaction's own) is neither in the swap's way nor
// touched by it; the swap keeps the backup of the update before in its own folder, and drops only
// that one at its end.
TEST_F(Swap, ABackupKeptForAnotherTransactionIsNeitherInItsWayNorTouched) {
  const Tree kept{{"varnock", "the backup another transaction puts back"}};
  for (const fs::path& other : {older(), updater / "previous" / "Varnock.older.unpack.77"}) {
    SCOPED_TRACE(other.filename().string());
    for (const fs::path& p : {app, staged, previous.parent_path(), journal}) fs::remove_all(p);
    write_tree(app, kOldRelease);
    write_tree(staged, kNewRelease);
    write_tree(previous, kOlderRelease);
    write_tree(other, kept);
    ASSERT_TRUE(swap().ok());
    EXPECT_EQ(read_tree(app), kNewRelease);
    EXPECT_EQ(read_tree(previous), kOldRelease);
    EXPECT_EQ(read_tree(other), kept);
    EXPECT_FALSE(fs::exists(own_older()));
    EXPECT_FALSE(fs::exists(journal));
  }
}

// A swap that refuses before its first rename moves nothing, and the program that quit for the
// update runs again. The hand-off's journal, which announced a swap that never began, goes with it.
TEST_F(Swap, RefusedBeforeTheFirstRenameChangesNothingAndStartsTheProgramAgain) {
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"its own older folder left", [&] { write_tree(own_older(), {{"stale", "x"}}); }},
      {"journal cannot be written", [&] { write_file(staging / "transaction.next", "left over"); }},
  };
  for (const auto& c : cases) {
    for (const fs::path& p : {own_older(), staging / "transaction.next", journal}) fs::remove_all(p);
    write_tree(previous, kOlderRelease);
    ASSERT_TRUE(write_install_journal(journal, {app, staged, previous, true, 0, own_older()}).ok());
    c.make();
    const auto started_before = procs->spawned().size();
    auto r = swap();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), UpdateError::io()) << c.name;
    EXPECT_EQ(read_tree(app), kOldRelease) << c.name;
    EXPECT_EQ(read_tree(staged), kNewRelease) << c.name;
    EXPECT_EQ(read_tree(previous), kOlderRelease) << c.name;
    EXPECT_FALSE(fs::exists(journal)) << c.name;
    auto started = procs->spawned();
    ASSERT_EQ(started.size(), started_before + 1) << c.name;
    EXPECT_EQ(started.back().program, app / "varnock") << c.name;
    EXPECT_EQ(started.back().working_dir, app) << c.name;
  }
}

TEST_F(Swap, FailedMoveOfTheNewVersionRestoresEverythingAndStartsTheOldOne) {
  write_tree(previous, kOlderRelease);
  fs::remove_all(staged);  // the rename of `new` to `app` fails at phase 2
  ::testing::internal::CaptureStderr();
  auto r = swap();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::io());
  EXPECT_EQ(read_tree(app), kOldRelease);
  EXPECT_EQ(read_tree(previous), kOlderRelease);
  EXPECT_FALSE(fs::exists(own_older()));
  EXPECT_FALSE(fs::exists(journal));
  ASSERT_EQ(procs->spawned().size(), 1u);
  EXPECT_EQ(procs->spawned()[0].program, app / "varnock");
}

TEST_F(Swap, NewVersionThatCannotStartIsMovedBack) {
  write_tree(previous, kOlderRelease);
  procs->fail_spawn(true);
  auto r = swap();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_tree(app), kOldRelease);
  EXPECT_EQ(read_tree(staged), kNewRelease);
  EXPECT_EQ(read_tree(previous), kOlderRelease);
  EXPECT_FALSE(fs::exists(journal));
}

class Settle : public Swap {};

// The state a swap leaves when it stops right after `new` became `app`, in a journal that names its
// older folder and in one of an earlier version, which names none: each finds its own backup.
TEST_F(Settle, PhaseThreeAfterTheNewVersionMovedIn) {
  const Tree other{{"varnock", "another transaction's backup"}};
  for (bool names_its_own : {true, false}) {
    SCOPED_TRACE(names_its_own ? "named" : "of an earlier version");
    for (const fs::path& p : {app, staged, previous.parent_path()}) fs::remove_all(p);
    write_tree(app, kOldRelease);
    write_tree(staged, kNewRelease);
    const Journal j = names_its_own ? Journal{app, staged, previous, true, 3, own_older()}
                                    : Journal{app, staged, previous, true, 3};
    // A journal of an earlier version tells its own release by the catalog staged beside it.
    const std::string catalog = staged_catalog_for(kNewRelease);
    if (!names_its_own && catalog.empty()) continue;  // built with another update key
    write_file(staging / "signed-catalog.json", catalog);
    // The other place holds another transaction's backup, which this settling leaves alone.
    const fs::path mine = names_its_own ? own_older() : older(), theirs = names_its_own ? older() : own_older();
    EXPECT_EQ(older_folder(j), mine);
    write_tree(mine, kOlderRelease);
    write_tree(theirs, other);
    fs::rename(app, previous);
    fs::rename(staged, app);
    ASSERT_TRUE(settle_installation(j).ok());
    EXPECT_EQ(read_tree(app), kOldRelease);
    EXPECT_EQ(read_tree(staged), kNewRelease);
    EXPECT_EQ(read_tree(previous), kOlderRelease);
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_EQ(read_tree(theirs), other);
  }
}

// In phase 0 an older folder that `previous` accounts for is a left-over of an earlier failure: it
// goes, so that it no longer refuses every later swap. One that holds the moved backup comes back.
TEST_F(Settle, PhaseZeroRemovesALeftOverOlderFolderAndRestoresAMovedOne) {
  struct Case {
    const char* name;
    bool had_previous, previous_there;
    std::optional<Tree> previous_after;
  } cases[] = {
      {"left over beside previous", true, true, kOlderRelease},
      {"left over, no previous at the start", false, false, std::nullopt},
      {"the backup moved at phase 0", true, false, Tree{{"stale", "x"}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(updater / "previous");
    fs::create_directories(updater / "previous");
    if (c.previous_there) write_tree(previous, kOlderRelease);
    write_tree(updater / "previous" / "Varnock.older", {{"stale", "x"}});
    ASSERT_TRUE(settle_installation(Journal{app, staged, previous, c.had_previous, 0}).ok()) << c.name;
    EXPECT_FALSE(fs::exists(updater / "previous" / "Varnock.older")) << c.name;
    EXPECT_EQ(read_tree(previous), c.previous_after) << c.name;
    EXPECT_EQ(read_tree(app), kOldRelease) << c.name;
  }
}

// A transaction stopped inside its swap (with a backup of an update before it), then, or not, a later
// update that runs to the end, then the earlier one settled. A completed update is never undone: the
// earlier one leaves the later one's program and backup, and nothing of its own is left; with
// nothing later, it is undone as its journal says. A journal of an earlier version names nothing of
// what its swap installed: the program's digest in the manifest of the catalog staged beside it tells
// its own release from a later one, and where that cannot be told (no catalog, one that does not
// verify), the installation stays as it is and a line says why.
TEST_F(Settle, ALaterUpdateThatCompletedIsNeverUndone) {
  const Tree kLater{{"varnock", "later program"}};
  enum class Catalog { Staged, Gone, Garbled, OtherKey };
  struct Case {
    const char* name;
    std::uint8_t phase;  // 1: `app` not yet moved; 2 and 3: the new version in its place
    bool later;
    bool records_installs;
    Catalog catalog;
    Tree app_after;
    std::optional<Tree> previous_after, staged_after;
    const char* said;  // in the settling's lines; empty: nothing
  } cases[] = {
      {"phase 1, a later update", 1, true, true, Catalog::Staged, kLater, kOldRelease, kNewRelease, ""},
      {"phase 2, a later update", 2, true, true, Catalog::Staged, kLater, kNewRelease, std::nullopt, ""},
      {"phase 3, a later update", 3, true, true, Catalog::Staged, kLater, kNewRelease, std::nullopt, ""},
      {"phase 1, nothing later", 1, false, true, Catalog::Staged, kOldRelease, kOlderRelease, kNewRelease, ""},
      {"phase 2, nothing later", 2, false, true, Catalog::Staged, kOldRelease, kOlderRelease, kNewRelease, ""},
      {"phase 3, nothing later", 3, false, true, Catalog::Staged, kOldRelease, kOlderRelease, kNewRelease, ""},
      {"an earlier version's journal, phase 2, a later update", 2, true, false, Catalog::Staged, kLater, kNewRelease,
       std::nullopt, "holds another release than the update staged in"},
      {"an earlier version's journal, phase 3, a later update", 3, true, false, Catalog::Staged, kLater, kNewRelease,
       std::nullopt, "holds another release than the update staged in"},
      {"an earlier version's journal, phase 1, a later update", 1, true, false, Catalog::Staged, kLater, kOldRelease,
       kNewRelease, ""},
      {"an earlier version's journal, phase 2, nothing later", 2, false, false, Catalog::Staged, kOldRelease,
       kOlderRelease, kNewRelease, ""},
      {"an earlier version's journal, phase 3, nothing later", 3, false, false, Catalog::Staged, kOldRelease,
       kOlderRelease, kNewRelease, ""},
      {"an earlier version's journal, phase 3, a later update, its catalog gone", 3, true, false, Catalog::Gone, kLater,
       kNewRelease, std::nullopt, "cannot be told (no catalog is staged at "},
      {"an earlier version's journal, phase 3, nothing later, its catalog gone", 3, false, false, Catalog::Gone,
       kNewRelease, kOldRelease, std::nullopt, "cannot be told (no catalog is staged at "},
      {"an earlier version's journal, phase 2, nothing later, its catalog garbled", 2, false, false, Catalog::Garbled,
       kNewRelease, kOldRelease, std::nullopt, "signed-catalog.json does not verify (Envelope))"},
      {"an earlier version's journal, phase 3, nothing later, its catalog signed by another key", 3, false, false,
       Catalog::OtherKey, kNewRelease, kOldRelease, std::nullopt, "signed-catalog.json does not verify (Signature))"},
  };
  const std::string catalog = staged_catalog_for(kNewRelease);
  if (catalog.empty()) GTEST_SKIP() << "built with another update key";
  Offer other = varnock::testing::make_release(lane(), 1790000000).offer;
  other.manifest.payload = varnock::testing::payload_digests(kNewRelease);
  const std::string other_key = varnock::testing::signed_catalog(other, varnock::testing::CatalogSigning::OtherKey);
  const fs::path later_staging = updater / "unpack.5151", later_staged = later_staging / "Varnock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {app, staging, later_staging, previous.parent_path()}) fs::remove_all(p);
    write_tree(app, kOldRelease);
    write_tree(staged, kNewRelease);
    write_tree(previous, kOlderRelease);
    switch (c.catalog) {
      case Catalog::Staged: write_file(staging / "signed-catalog.json", catalog); break;
      case Catalog::Gone: break;
      case Catalog::Garbled: write_file(staging / "signed-catalog.json", "not a catalog"); break;
      case Catalog::OtherKey: write_file(staging / "signed-catalog.json", other_key); break;
    }
    Journal j{app, staged, previous, true, c.phase, own_older()};
    if (c.records_installs) j.installs = folder_identity(staged).value_or("?");
    fs::rename(previous, own_older());
    if (c.phase >= 2) {
      fs::rename(app, previous);
      fs::rename(staged, app);
    }
    if (c.later) {
      write_tree(later_staged, kLater);
      ASSERT_TRUE(swap_installation(app, later_staged, previous, later_staging / "transaction.json", lane()).ok());
    }
    ::testing::internal::CaptureStderr();
    const bool settled = settle_installation(j).ok();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settled) << said;
    EXPECT_EQ(read_tree(app), c.app_after);
    EXPECT_EQ(read_tree(previous), c.previous_after);
    EXPECT_EQ(read_tree(staged), c.staged_after);
    for (const auto& e : fs::directory_iterator(previous.parent_path()))
      EXPECT_EQ(e.path(), previous) << "left beside the backup";
    if (*c.said == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      EXPECT_EQ(said.find("updater: " + app.string() + " "), 0u) << said;
    }
  }
}

// What tells an earlier version's release from another: the program's digest against the staged
// manifest, whatever else the installation holds; nothing but a verified catalog and a readable
// program decides.
TEST_F(Settle, AnEarlierVersionsReleaseIsToldByItsStagedManifest) {
  const std::string catalog = staged_catalog_for(kNewRelease);
  if (catalog.empty()) GTEST_SKIP() << "built with another update key";
  const Journal j{app, staged, previous, true, 3};
  struct Case {
    const char* name;
    std::function<void()> make;
    InstalledRelease want;
  } cases[] = {
      {"its program, other files changed", [&] { write_file(app / "data" / "new.txt", "changed by the user"); },
       InstalledRelease::Its},
      {"another program", [&] { write_file(app / "varnock", "later program"); }, InstalledRelease::Another},
      {"its program with a byte more", [&] { write_file(app / "varnock", "new program!"); }, InstalledRelease::Another},
      {"no program", [&] { fs::remove(app / "varnock"); }, InstalledRelease::Unknown},
      {"the program a link to its release",
       [&] {
         write_file(root / "elsewhere", "new program");
         fs::remove(app / "varnock");
         fs::create_symlink(root / "elsewhere", app / "varnock");
       },
       InstalledRelease::Unknown},
      {"the catalog gone", [&] { fs::remove(staging / "signed-catalog.json"); }, InstalledRelease::Unknown},
      {"the catalog a folder", [&] {
         fs::remove(staging / "signed-catalog.json");
         fs::create_directories(staging / "signed-catalog.json");
       }, InstalledRelease::Unknown},
      {"the catalog's manifest changed after signing",
       [&] {
         std::string text = catalog;
         text[text.find("\"payload\":\"") + 20] ^= 1;
         write_file(staging / "signed-catalog.json", text);
       },
       InstalledRelease::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {app, staging}) fs::remove_all(p);
    write_tree(app, kNewRelease);
    write_file(staging / "signed-catalog.json", catalog);
    c.make();
    const InstalledVerdict v = judge_installed_release(j, lane());
    EXPECT_EQ(v.release, c.want) << v.why;
    EXPECT_EQ(v.why.empty(), c.want != InstalledRelease::Unknown) << v.why;
  }
}

TEST_F(Settle, PhaseFourWithTheOlderFolderAlreadyGoneRenamesNothing) {
  fs::create_directories(previous.parent_path());
  fs::rename(app, previous);
  fs::rename(staged, app);
  Journal j{app, staged, previous, true, 4};
  ASSERT_TRUE(settle_installation(j).ok());
  EXPECT_EQ(read_tree(app), kNewRelease);
  EXPECT_EQ(read_tree(previous), kOldRelease);
}

TEST_F(Settle, NoInstallationLeftIsAFailure) {
  fs::remove_all(app);
  Journal j{app, staged, previous, false, 2};
  fs::remove_all(staged);
  auto r = settle_installation(j);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::io());
}

TEST_F(Settle, PhaseAboveFourChangesNothing) {
  fs::create_directories(previous.parent_path());
  fs::rename(app, previous);
  Journal j{app, staged, previous, false, 5};
  EXPECT_FALSE(settle_installation(j).ok());
  EXPECT_FALSE(fs::exists(app));
  EXPECT_EQ(read_tree(previous), kOldRelease);
}

}  // namespace
}  // namespace varnock::updater::testing
