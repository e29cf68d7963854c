#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "base/digest.h"
#include "install_fixture.h"
#include "support/bounded_call.h"
#include "support/release_builder.h"
#include "updater/install_journal.h"
#include "updater/install_location.h"
#include "updater/updater.h"

namespace varnock::updater::testing {
namespace {

TEST(HelperModeSwitch, OnlyTheExactFlagsAreModes) {
  struct Case {
    std::vector<std::string> args;
    bool handled;
  } cases[] = {
      {{"varnock"}, false},
      {{}, false},
      {{"varnock", "--Varnock-update-helper"}, false},
      {{"varnock", "--varnock-update-helper "}, false},
      {{"varnock", " --varnock-update-recover"}, false},
      {{"varnock", "--varnock-update-recover\xff"}, false},
      {{"varnock", "--other", "--varnock-update-helper"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(run_update_helper_mode(c.args), c.handled) << ::testing::PrintToString(c.args);
}

TEST(ParentPid, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"1", 1u},          {"+42", 42u},    {"4294967295", 4294967295u}, {"0", std::nullopt},
      {"-1", std::nullopt}, {"+", std::nullopt}, {"12a", std::nullopt}, {"4294967296", std::nullopt},
      {"", std::nullopt}, {"++1", std::nullopt}, {" 1", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_parent_pid(c.text), c.pid) << c.text;
}

TEST(UnpackName, Table) {
  EXPECT_TRUE(is_unpack_dir_name("unpack.1"));
  EXPECT_TRUE(is_unpack_dir_name("unpack."));
  EXPECT_FALSE(is_unpack_dir_name("unpack"));
  EXPECT_FALSE(is_unpack_dir_name("Unpack.1"));
  EXPECT_FALSE(is_unpack_dir_name(std::nullopt));
}

class HelperMode : public InstallFixture {
 protected:
  std::vector<std::string> args(std::string pid = "1") {
    return {helper.string(), "--varnock-update-helper", pid, app.string(), staged.string(), previous.string(),
            staging.string()};
  }
  // Runs the mode through the entry point; answers its standard error text.
  std::string run(const std::vector<std::string>& a) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(run_update_helper_mode(a));
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(HelperMode, MalformedCommandLinesFailWithOnlyTheClosingLines) {
  write_tree(app, kOldRelease);
  write_tree(staged, kNewRelease);
  auto six = args();
  six.pop_back();
  auto eight = args();
  eight.push_back("x");
  for (const auto& a : {six, eight, args("0"), args("-5"), args("+"), args("7z"), args("4294967296")}) {
    const std::string err = run(a);
    EXPECT_TRUE(std::regex_match(err, std::regex("updater helper: time=[0-9]+ result=Err\\(Io\\)\n"
                                                 "updater helper: Io; installation or rollback retained\n")))
        << err;
  }
  EXPECT_TRUE(entries->entries().empty());
  EXPECT_TRUE(procs->spawned().empty());
  EXPECT_EQ(read_tree(app), kOldRelease);
}

TEST_F(HelperMode, PathsThatAreNotTheExpectedOnesAreRefusedBeforeAnythingIsRegistered) {
  write_tree(app, kOldRelease);
  write_tree(staged, kNewRelease);
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  auto with = [&](int index, const fs::path& p) {
    auto a = args();
    a[index] = p.string();
    return a;
  };
  fs::create_directories(updater / "other.1" / "Varnock");
  std::vector<Case> cases = {
      {"staging not named unpack.", with(6, updater / "other.1")},
      {"staged folder elsewhere", with(4, updater / "other.1" / "Varnock")},
      {"previous elsewhere", with(5, updater / "previous" / "Other")},
      {"installation with dot-dot", with(3, local / "Programs" / ".." / "Programs" / "Varnock")},
      {"staging with dot-dot", with(6, updater / "x" / ".." / "unpack.4242")},
      {"installation outside the profile", with(3, root / "Varnock")},
  };
  for (const auto& c : cases) {
    const std::string err = run(c.args);
    EXPECT_NE(err.find("result=Err(Io)"), std::string::npos) << c.name;
  }
  procs->set_executable(root / "varnock");
  EXPECT_NE(run(args()).find("result=Err(Io)"), std::string::npos) << "program outside the updater folder";
  EXPECT_TRUE(entries->entries().empty());
  EXPECT_TRUE(procs->watched().empty());
}

// A folder the helper refuses is named in its log, whichever check refuses it.
TEST_F(HelperMode, AFolderThatStopsTheHelperIsNamedInItsLog) {
  write_tree(app, kOldRelease);
  write_tree(staged, kNewRelease);
  struct Case {
    fs::path opened;
  } cases[] = {{local}, {updater}, {local / "Programs"}};
  for (const auto& c : cases) {
    fs::permissions(c.opened, fs::perms::all);
    const std::string err = run(args());
    fs::permissions(c.opened, fs::perms::owner_all);
    EXPECT_NE(err.find(c.opened.string() + " is writable by every user\n"), std::string::npos) << err;
    EXPECT_NE(err.find("result=Err(Io)"), std::string::npos) << err;
  }
  EXPECT_TRUE(entries->entries().empty());
  EXPECT_EQ(read_tree(app), kOldRelease);
}

TEST_F(HelperMode, ParentThatDoesNotEndLeavesTheInstallationAndTheRecoveryEntry) {
  write_tree(app, kOldRelease);
  write_tree(staged, kNewRelease);
  procs->set_watch_outcome(platform::fake::FakeProcesses::WatchOutcome::NeverEnds);
  const std::string err = run(args("99"));
  EXPECT_NE(err.find("updater helper: validated paths; waiting for parent 99\n"), std::string::npos) << err;
  EXPECT_NE(err.find("result=Err(Io)"), std::string::npos) << err;
  EXPECT_EQ(read_file(staging / "helper-ready"), "ready");
  EXPECT_EQ(procs->watched(), std::vector<std::uint32_t>{99});
  auto e = entries->entries();
  ASSERT_EQ(e.count("VarnockUpdate-app.zabrio.varnock.engine"), 1u);
  EXPECT_EQ(e["VarnockUpdate-app.zabrio.varnock.engine"],
            (std::vector<std::string>{helper.string(), "--varnock-update-recover", staging.string()}));
  EXPECT_TRUE(procs->spawned().empty()) << "the old program still runs: nothing is started";
  EXPECT_EQ(read_tree(app), kOldRelease);
}

TEST_F(HelperMode, MissingCatalogAfterTheParentEndedStartsTheOldProgramAgain) {
  write_tree(app, kOldRelease);
  write_tree(staged, kNewRelease);
  const std::string err = run(args());
  EXPECT_NE(err.find("result=Err(Io)"), std::string::npos) << err;
  ASSERT_EQ(procs->spawned().size(), 1u);
  EXPECT_EQ(procs->spawned()[0].program, app / "varnock");
  EXPECT_EQ(read_tree(app), kOldRelease);
  EXPECT_EQ(entries->entries().size(), 1u) << "the recovery entry stays for the next sign-in";
}

// --- the staged payload ---

Offer offer_for(const Tree& files) {
  Offer o;
  o.version = "0.2.0";
  for (const auto& [rel, text] : files) o.manifest.payload[rel] = to_hex(sha256(std::string_view(text)));
  return o;
}

class StagedPayload : public InstallFixture {
 protected:
  Result<void, UpdateError> verify(const Offer& o) { return verify_staged_payload(staged, o); }
};

TEST_F(StagedPayload, Table) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::optional<UpdateError> expected;
  };
  std::vector<Case> cases = {
      {"exact", [] {}, std::nullopt},
      {"extra file", [&] { write_file(staged / "more.txt", "x"); }, UpdateError::archive("missing")},
      {"renamed file", [&] { fs::rename(staged / "data/new.txt", staged / "data/other.txt"); },
       UpdateError::archive("unlisted")},
      {"changed file", [&] { write_file(staged / "data/new.txt", "tampered"); }, UpdateError::archive("digest")},
      {"link", [&] { fs::remove(staged / "extra/x.bin"); fs::create_symlink("/etc/passwd", staged / "extra/x.bin"); },
       UpdateError::archive("type")},
      {"linked folder", [&] { fs::create_directory_symlink(root, staged / "dir"); }, UpdateError::archive("type")},
      {"empty folders only counted", [&] { fs::create_directories(staged / "empty/deeper"); }, std::nullopt},
      // Its digest is read without waiting for a writer that never comes.
      {"FIFO in place of a file",
       [&] {
         fs::remove(staged / "extra/x.bin");
         ::mkfifo((staged / "extra/x.bin").c_str(), 0600);
       },
       UpdateError::io()},
  };
  for (const auto& c : cases) {
    fs::remove_all(staged);
    write_tree(staged, kNewRelease);
    c.change();
    Result<void, UpdateError> r = fail(UpdateError::io());
    ASSERT_TRUE(varnock::testing::returns_within(
        std::chrono::seconds(20), [&] { r = verify(offer_for(kNewRelease)); },
        [&] { varnock::testing::release_fifo_readers(staged / "extra/x.bin"); }))
        << c.name << ": the check waited";
    if (c.expected) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name << ": " << fmt_update_error(r.error());
    }
  }
}

TEST_F(StagedPayload, EntryLimit) {
  Tree files{{"varnock", "p"}};
  for (int i = 0; i < 511; ++i) files["f" + std::to_string(i)] = "";
  write_tree(staged, files);
  EXPECT_TRUE(verify(offer_for(files)).ok());
  write_file(staged / "one-more", "");
  files["one-more"] = "";
  auto r = verify(offer_for(files));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::archive("entries"));
}

// --- the recovery mode ---

class Recovery : public InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    fs::create_directories(staging);
    fs::create_directories(app.parent_path());
    journal_path = staging / "transaction.json";
  }
  std::string recover() {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(run_update_helper_mode({helper.string(), "--varnock-update-recover", staging.string()}));
    return ::testing::internal::GetCapturedStderr();
  }
  void write_journal(const Journal& j) { write_file(journal_path, *serialize_journal(j)); }
  fs::path journal_path;
};

TEST_F(Recovery, SettlesRemovesTheJournalAndTheEntryAndStartsTheProgram) {
  // Stopped during phase 2: the old version sits in previous, the new one still staged.
  fs::create_directories(previous.parent_path());
  write_tree(previous, kOldRelease);
  write_tree(staged, kNewRelease);
  write_journal({app, staged, previous, false, 2});
  ASSERT_TRUE(entries->add("VarnockUpdate-app.zabrio.varnock.engine", {"x"}).ok());
  const std::string err = recover();
  EXPECT_EQ(err, "");
  EXPECT_EQ(read_tree(app), kOldRelease);
  EXPECT_EQ(read_tree(staged), kNewRelease);
  EXPECT_FALSE(fs::exists(journal_path));
  EXPECT_TRUE(entries->entries().empty());
  ASSERT_EQ(procs->spawned().size(), 1u);
  EXPECT_EQ(procs->spawned()[0].program, app / "varnock");
  EXPECT_TRUE(std::regex_match(read_file(updater / "helper.log"),
                               std::regex("updater recovery: time=[0-9]+ result=Ok\\(\\(\\)\\)\n")));
}

// A journal no recovery can ever settle (it cannot be read, or names places that are not this
// installation's) moves nothing and stays where it is; the sign-in entry that ran the recovery, and
// the copy it ran from, go, since they would fail at every sign-in.
TEST_F(Recovery, JournalsNothingCanSettleMoveNothingAndReleaseTheEntry) {
  write_tree(app, kOldRelease);
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"phase 5", *serialize_journal({app, staged, previous, false, 5})},
      {"16,385 bytes", std::string(16385 - 2 - serialize_journal({app, staged, previous, false, 0})->size(), ' ') +
                           *serialize_journal({app, staged, previous, false, 0}) + "  "},
      {"installation outside the profile", *serialize_journal({root / "Varnock", staged, previous, false, 1})},
      {"installation named otherwise", *serialize_journal({local / "Programs" / "Other", staged, previous, false, 1})},
      {"dot-dot back into the profile",
       *serialize_journal({profile / ".." / "profile" / "AppData" / "Local" / "Programs" / "Varnock", staged, previous,
                           false, 1})},
      {"dot-dot out of the profile",
       *serialize_journal({profile / "AppData" / ".." / ".." / "elsewhere" / "Varnock", staged, previous, false, 1})},
      {"staged folder elsewhere", *serialize_journal({app, updater / "unpack.1" / "Varnock", previous, false, 1})},
      {"previous elsewhere", *serialize_journal({app, staged, updater / "Varnock", false, 1})},
      // A journal names only the older folder of its own staging folder.
      {"another transaction's older folder",
       *serialize_journal({app, staged, previous, true, 1, updater / "previous" / "Varnock.older.unpack.1"})},
      {"the older folder every transaction shared, named",
       *serialize_journal({app, staged, previous, true, 1, updater / "previous" / "Varnock.older"})},
      {"not a journal", "{}"},
  };
  for (const auto& c : cases) {
    write_file(journal_path, c.text);
    write_file(helper, "helper program");
    ASSERT_TRUE(entries->add("VarnockUpdate-app.zabrio.varnock.engine", {"x"}).ok());
    const std::string err = recover();
    EXPECT_TRUE(err.starts_with("updater recovery: " + journal_path.string() + " ")) << c.name << "\n" << err;
    EXPECT_TRUE(err.ends_with(": no update could settle it, so it is left where it is\n"
                              "updater recovery: Io; transaction retained\n"))
        << c.name << "\n" << err;
    EXPECT_TRUE(entries->entries().empty()) << c.name;
    EXPECT_FALSE(fs::exists(helper)) << c.name;
    EXPECT_EQ(read_tree(app), kOldRelease) << c.name;
    EXPECT_EQ(read_file(journal_path), c.text) << c.name;
  }
  EXPECT_TRUE(procs->spawned().empty());
}

// Recovery at sign-in names the folder that stops it, and keeps the transaction for a later sign-in.
TEST_F(Recovery, AFolderThatStopsRecoveryIsNamed) {
  fs::create_directories(previous.parent_path());
  write_tree(previous, kOldRelease);
  write_tree(staged, kNewRelease);
  write_journal({app, staged, previous, false, 2});
  struct Case {
    fs::path opened;
    std::string prefix;
  } cases[] = {
      {local, "updater recovery: updates are off: "},
      {staging, "updater recovery: "},
      {app.parent_path(), "updater recovery: "},
      {previous.parent_path(), "updater recovery: "},
      {previous, "updater recovery: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(entries->add("VarnockUpdate-app.zabrio.varnock.engine", {"x"}).ok());
    fs::permissions(c.opened, fs::perms::all);
    const std::string err = recover();
    fs::permissions(c.opened, fs::perms::owner_all);
    EXPECT_EQ(err, c.prefix + c.opened.string() + " is writable by every user\n"
                   "updater recovery: Io; transaction retained\n");
    EXPECT_EQ(entries->entries().size(), 1u);
    EXPECT_TRUE(fs::exists(journal_path));
  }
  EXPECT_TRUE(procs->spawned().empty());
}

// What a desktop session gives an autostart entry: no LOCALAPPDATA, no USERPROFILE, no test variables;
// HOME and the XDG folders.
TEST_F(Recovery, SettlesInASignInEnvironment) {
  ScopedEnv no_local("LOCALAPPDATA", std::nullopt), no_profile("USERPROFILE", std::nullopt),
      home("HOME", profile.string()), data("XDG_DATA_HOME", local.string());
  fs::create_directories(previous.parent_path());
  write_tree(previous, kOldRelease);
  write_tree(staged, kNewRelease);
  write_journal({app, staged, previous, false, 2});
  ASSERT_TRUE(entries->add("VarnockUpdate-app.zabrio.varnock.engine", {"x"}).ok());
  EXPECT_EQ(recover(), "");
  EXPECT_EQ(read_tree(app), kOldRelease);
  EXPECT_FALSE(fs::exists(journal_path));
  EXPECT_TRUE(entries->entries().empty());
  ASSERT_EQ(procs->spawned().size(), 1u);
  EXPECT_EQ(procs->spawned()[0].program, app / "varnock");
}

// Every recovery that does not settle its journal leaves the entry, so the next sign-in tries again;
// only a journal that is already gone, or that nothing can settle, drops it (unless another journal
// left needs it), as it would fail at every sign-in.
TEST_F(Recovery, EveryRecoveryThatDoesNotSettleKeepsItsEntry) {
  fs::create_directories(previous.parent_path());
  write_tree(app, kOldRelease);
  const fs::path other = updater / "unpack.77";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> args;
    bool entry_kept;
    std::string said = "";  // before the closing line
    bool beside = false;    // a journal refused for now lies in unpack.77
  } cases[] = {
      {"no local data folder in the environment",
       [] {
         ::unsetenv("LOCALAPPDATA");
         ::unsetenv("XDG_DATA_HOME");
         ::unsetenv("HOME");
       },
       {}, true},
      {"an extra argument", [] {}, {"extra"}, true},
      {"a journal refused until its folder is put right",
       [&] { fs::permissions(staging, fs::perms::all, fs::perm_options::replace); }, {}, true,
       "updater recovery: " + staging.string() + " is writable by every user\n"},
      {"a journal nothing can settle", [&] { write_journal({app, staged, previous, false, 5}); }, {}, false,
       "updater recovery: " + journal_path.string() +
           " names phase 5, which no swap writes: no update could settle it, so it is left where it is\n"},
      {"a journal nothing can settle, beside one refused for now",
       [&] { write_journal({app, staged, previous, false, 5}); }, {}, true,
       "updater recovery: " + journal_path.string() +
           " names phase 5, which no swap writes: no update could settle it, so it is left where it is\n",
       true},
      {"no journal left", [&] { fs::remove(journal_path); }, {}, false},
      {"no journal and no staging folder left", [&] { fs::remove_all(staging); }, {}, false},
      {"no journal left, beside one refused for now", [&] { fs::remove(journal_path); }, {}, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv keep_local("LOCALAPPDATA", local.string()), keep_data("XDG_DATA_HOME", std::nullopt),
        keep_home("HOME", std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt);
    std::error_code ec;
    fs::remove_all(other, ec);
    fs::create_directories(staging);
    fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace);
    write_journal({app, staged, previous, false, 0});
    if (c.beside) {
      write_file(other / "transaction.json", *serialize_journal({app, other / "Varnock", previous, false, 0}));
      fs::permissions(other, fs::perms::all, fs::perm_options::replace);
    }
    write_file(helper, "helper program");
    ASSERT_TRUE(entries->add("VarnockUpdate-app.zabrio.varnock.engine", {"x"}).ok());
    c.make();
    std::vector<std::string> args{helper.string(), "--varnock-update-recover", staging.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(run_update_helper_mode(args));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said + "updater recovery: Io; transaction retained\n");
    EXPECT_EQ(entries->entries().size(), c.entry_kept ? 1u : 0u);
    // The entry goes on serving the journal left beside, with the copy this recovery ran from.
    if (c.beside) {
      const auto e = entries->entries();
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e.begin()->second,
                (std::vector<std::string>{helper.string(), "--varnock-update-recover", other.string()}));
    }
    EXPECT_EQ(fs::exists(helper), c.entry_kept);
    EXPECT_EQ(read_tree(app), kOldRelease);
    fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  EXPECT_TRUE(procs->spawned().empty());
}

TEST_F(Recovery, FailedSettlingKeepsTheJournalAndRegistersAgain) {
  fs::create_directories(previous.parent_path());
  write_journal({app, staged, previous, false, 2});  // neither app nor previous exists
  const std::string err = recover();
  EXPECT_EQ(err, "updater recovery: Io; transaction retained\n");
  EXPECT_TRUE(fs::exists(journal_path));
  auto e = entries->entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e.begin()->second, (std::vector<std::string>{helper.string(), "--varnock-update-recover", staging.string()}));
  EXPECT_TRUE(std::regex_match(read_file(updater / "helper.log"),
                               std::regex("updater recovery: time=[0-9]+ result=Err\\(Io\\)\n")));
}

}  // namespace
}  // namespace varnock::updater::testing

// --- the helper's whole run over a release signed with the test key ---


namespace varnock::updater::testing {
namespace {

class HelperRun : public HelperMode {
 protected:
  void SetUp() override {
    HelperMode::SetUp();
    if (lane().public_key != varnock::testing::kTestPublicKey) GTEST_SKIP() << "built with another update key";
    release = varnock::testing::make_release(lane(), unix_time_now());
    write_tree(app, kOldRelease);
    write_tree(staged, release.files);
    write_file(staging / "signed-catalog.json", varnock::testing::signed_catalog(release.offer));
    fs::create_directories(previous.parent_path());
    write_file(staging / "transaction.json", *serialize_journal({app, staged, previous, false, 0}));
  }
  varnock::testing::Release release;
};

TEST_F(HelperRun, SwapsStartsTheNewVersionAndCleansUp) {
  const std::string err = run(args());
  EXPECT_NE(err.find("updater helper: signed payload " + release.offer.version + " verified; swapping installation\n"),
            std::string::npos) << err;
  EXPECT_NE(err.find("result=Ok(())\n"), std::string::npos) << err;
  EXPECT_EQ(read_tree(app), release.files);
  EXPECT_EQ(read_tree(previous), kOldRelease);
  EXPECT_TRUE((fs::status(app / "varnock").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(helper)) << "the helper copy stays behind";
  EXPECT_TRUE(entries->entries().empty());
  ASSERT_EQ(procs->spawned().size(), 1u);
  EXPECT_EQ(procs->spawned()[0].program, app / "varnock");
}

// A swap that refuses before it begins (its own older folder is there) moves nothing: the helper
// starts the old program again and leaves neither the hand-off's journal, nor the sign-in entry, nor
// its own copy, which later tries would pile up.
TEST_F(HelperRun, ASwapRefusedBeforeItBeganLeavesNoJournalEntryOrHelperCopy) {
  write_tree(previous, kOlderRelease);
  write_file(staging / "transaction.json",
             *serialize_journal({app, staged, previous, true, 0, older_folder_for(previous, staging)}));
  write_tree(older_folder_for(previous, staging), {{"stale", "x"}});
  const std::string err = run(args());
  EXPECT_NE(err.find("result=Err(Io)\n"), std::string::npos) << err;
  EXPECT_EQ(read_tree(app), kOldRelease);
  EXPECT_EQ(read_tree(previous), kOlderRelease);
  EXPECT_EQ(read_tree(staged), release.files);
  EXPECT_FALSE(fs::exists(staging / "transaction.json"));
  EXPECT_TRUE(entries->entries().empty());
  EXPECT_FALSE(fs::exists(helper));
  ASSERT_FALSE(procs->spawned().empty());
  EXPECT_EQ(procs->spawned().back().program, app / "varnock");
}

// The helper's records are read without waiting: a FIFO in place of the stored catalog or the
// rollback floor is an unreadable file (Io; the empty floor), never a helper that hangs once the
// program has quit for it.
class HelperRecords : public HelperRun {
 protected:
  std::string run_with_fifo_at(const fs::path& at) {
    fs::remove(at);
    EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
    std::string err;
    EXPECT_TRUE(varnock::testing::returns_within(
        std::chrono::seconds(20), [&] { err = run(args()); }, [&] { varnock::testing::release_fifo_readers(at); }))
        << "the helper waited";
    return err;
  }
};

TEST_F(HelperRecords, AFifoInPlaceOfTheStoredCatalogEndsTheHelperAndStartsTheOldProgram) {
  const std::string err = run_with_fifo_at(staging / "signed-catalog.json");
  EXPECT_NE(err.find("result=Err(Io)\n"), std::string::npos) << err;
  EXPECT_EQ(read_tree(app), kOldRelease);
  ASSERT_EQ(procs->spawned().size(), 1u);
  EXPECT_EQ(procs->spawned()[0].program, app / "varnock");
}

TEST_F(HelperRecords, AFifoInPlaceOfTheFloorCountsAsTheEmptyFloor) {
  const std::string err = run_with_fifo_at(updater / "high-water.json");
  EXPECT_NE(err.find("result=Ok(())\n"), std::string::npos) << err;
  EXPECT_EQ(read_tree(app), release.files);
}

TEST_F(HelperRun, StagedFileChangedAfterStagingRestartsTheOldProgramAndKeepsTheTransaction) {
  auto first = release.files.begin();
  write_file(staged / first->first, first->second + " changed");
  const std::string err = run(args());
  EXPECT_NE(err.find("result=Err(Archive(\"digest\"))\n"), std::string::npos) << err;
  EXPECT_NE(err.find("updater helper: Archive(\"digest\"); installation or rollback retained\n"), std::string::npos)
      << err;
  EXPECT_EQ(read_tree(app), kOldRelease);
  ASSERT_EQ(procs->spawned().size(), 1u);
  EXPECT_EQ(procs->spawned()[0].program, app / "varnock");
  EXPECT_TRUE(fs::exists(staging / "transaction.json"));
  EXPECT_EQ(entries->entries().size(), 1u);
  EXPECT_TRUE(fs::exists(helper)) << "the sign-in entry runs this copy";
}

}  // namespace
}  // namespace varnock::updater::testing
