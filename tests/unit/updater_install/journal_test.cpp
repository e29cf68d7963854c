#include <gtest/gtest.h>

#include "install_fixture.h"
#include "updater/install_journal.h"

namespace varnock::updater::testing {
namespace {

TEST(JournalText, CompactMembersInDeclarationOrderWithEscapedPaths) {
  Journal j{"/p/Var\"nock", "/u/unpack.1/back\\slash", "/u/previous/line\nfeed", true, 3};
  EXPECT_EQ(serialize_journal(j).value(),
            R"({"app":"/p/Var\"nock","new":"/u/unpack.1/back\\slash","previous":"/u/previous/line\nfeed",)"
            R"("had_previous":true,"phase":3})");
  EXPECT_EQ(deserialize_journal(*serialize_journal(j)).value(), j);
  // A journal that names its older folder ends with it; one that names none reads as written.
  Journal named{"/p/Varnock", "/u/unpack.1/Varnock", "/u/previous/Varnock", true, 0, "/u/previous/Varnock.older.unpack.1"};
  EXPECT_EQ(serialize_journal(named).value(),
            R"({"app":"/p/Varnock","new":"/u/unpack.1/Varnock","previous":"/u/previous/Varnock",)"
            R"("had_previous":true,"phase":0,"older":"/u/previous/Varnock.older.unpack.1"})");
  EXPECT_EQ(deserialize_journal(*serialize_journal(named)).value(), named);
  // What the swap installs follows.
  Journal swapped = named;
  swapped.installs = "1234@1765000000.5";
  EXPECT_EQ(serialize_journal(swapped).value(),
            R"({"app":"/p/Varnock","new":"/u/unpack.1/Varnock","previous":"/u/previous/Varnock",)"
            R"("had_previous":true,"phase":0,"older":"/u/previous/Varnock.older.unpack.1","installs":"1234@1765000000.5"})");
  EXPECT_EQ(deserialize_journal(*serialize_journal(swapped)).value(), swapped);
}

TEST(JournalText, PathThatIsNotUtf8CannotBeWritten) {
  Journal j{"/p/\xff", "/n", "/v", false, 0};
  EXPECT_FALSE(serialize_journal(j).has_value());
}

// The five members every version writes, or those and the older folder, or those and what the swap
// installs; nothing else.
TEST(JournalText, ReaderAcceptsOnlyTheFiveMembersOrThoseAndTheOlderFolder) {
  const Journal expected{"/a", "/n", "/v", false, 4};
  const Journal expected_named{"/a", "/n", "/v", false, 4, "/v.older.unpack.1"};
  const Journal expected_installs{"/a", "/n", "/v", false, 4, "/v.older.unpack.1", "1234@1765000000.5"};
  struct Case {
    const char* text;
    bool accepted;
    bool names_older = false;
    bool names_installs = false;
  } cases[] = {
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4,"older":"/v.older.unpack.1","installs":"1234@1765000000.5"})",
       true, true, true},
      {R"({"installs":"1234@1765000000.5","older":"/v.older.unpack.1","app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4})",
       true, true, true},
      {R"(["/a","/n","/v",false,4,"/v.older.unpack.1","1234@1765000000.5"])", true, true, true},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4,"installs":"1234"})", false},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4,"older":"/o","installs":""})", false},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4,"older":"/o","installs":1234})", false},
      {R"(["/a","/n","/v",false,4,"/o","1234",8])", false},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4,"older":"/v.older.unpack.1"})", true, true},
      {R"({"older":"/v.older.unpack.1","app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4})", true, true},
      {R"(["/a","/n","/v",false,4,"/v.older.unpack.1"])", true, true},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4,"older":""})", false},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4,"older":1})", false},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4,"older":"/o","extra":1})", false},
      {R"({"app":"/a","previous":"/v","had_previous":false,"phase":4,"older":"/o","extra":1})", false},
      {R"(["/a","/n","/v",false,4,"/o",7])", false},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4})", true},
      {" \t\r\n{ \"phase\" : 4 ,\"had_previous\":false,\"previous\":\"/v\",\"new\":\"/n\",\"app\":\"/a\"}\n ", true},
      {R"(["/a","/n","/v",false,4])", true},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4,"extra":1})", false},
      {R"({"app":"/a","app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4})", false},
      {R"({"new":"/n","previous":"/v","had_previous":false,"phase":4})", false},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":256})", false},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":-1})", false},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4.0})", false},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":"4"})", false},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":"false","phase":4})", false},
      {R"({"app":1,"new":"/n","previous":"/v","had_previous":false,"phase":4})", false},
      {R"({"app":"/a","new":"/n","previous":"/v","had_previous":false,"phase":4} x)", false},
      {R"(["/a","/n","/v",false])", false},
      {R"(["/a","/n","/v",false,4,5])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = deserialize_journal(c.text);
    EXPECT_EQ(r.ok(), c.accepted) << c.text;
    if (r.ok()) {
      EXPECT_EQ(*r, c.names_installs ? expected_installs : c.names_older ? expected_named : expected) << c.text;
    }
  }
}

TEST(JournalPaths, ExtensionReplacement) {
  struct Case {
    const char* path;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"/u/previous/Varnock", "older", "/u/previous/Varnock.older"},
      {"/u/previous/Varnock.app", "older", "/u/previous/Varnock.older"},
      {"/u/previous/.hidden", "older", "/u/previous/.hidden.older"},
      {"/u/previous/a.b.c", "older", "/u/previous/a.b.older"},
      {"/u/unpack.7/transaction.json", "next", "/u/unpack.7/transaction.next"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_extension(c.path, c.ext), fs::path(c.expected)) << c.path;
}

// Each transaction's older folder is its own, named after its staging folder; a journal of an
// earlier version names none and finds the one they all shared.
TEST(JournalPaths, OlderFolderOfEachJournal) {
  const fs::path previous = "/u/previous/Varnock";
  struct Case {
    Journal journal;
    const char* expected;
  } cases[] = {
      {{"/a", "/u/unpack.7/Varnock", previous, true, 3}, "/u/previous/Varnock.older"},
      {{"/a", "/u/unpack.7/Varnock", previous, true, 3, older_folder_for(previous, "/u/unpack.7")},
       "/u/previous/Varnock.older.unpack.7"},
      {{"/a", "/u/unpack.7.1/Varnock", previous, true, 3, older_folder_for(previous, "/u/unpack.7.1")},
       "/u/previous/Varnock.older.unpack.7.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(older_folder(c.journal), fs::path(c.expected)) << c.expected;
}

class JournalFile : public InstallFixture {};

TEST_F(JournalFile, WriteReplacesTheJournalAndLeavesNoTemporaryFile) {
  fs::create_directories(staging);
  const fs::path path = staging / "transaction.json";
  Journal j{app, staged, previous, false, 0};
  ASSERT_TRUE(write_install_journal(path, j).ok());
  j.phase = 2;
  ASSERT_TRUE(write_install_journal(path, j).ok());
  EXPECT_EQ(read_file(path), *serialize_journal(j));
  EXPECT_FALSE(fs::exists(staging / "transaction.next"));
}

TEST_F(JournalFile, LeftoverTemporaryFileRefusesEveryWrite) {
  fs::create_directories(staging);
  const fs::path path = staging / "transaction.json";
  Journal j{app, staged, previous, false, 0};
  ASSERT_TRUE(write_install_journal(path, j).ok());
  write_file(staging / "transaction.next", "half");
  j.phase = 1;
  auto r = write_install_journal(path, j);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::io());
  j.phase = 0;
  EXPECT_EQ(read_file(path), *serialize_journal(j));
}

TEST_F(JournalFile, RenameNeverReplacesAnExistingFolder) {
  write_tree(root / "a", {{"f", "a"}});
  write_tree(root / "b", {{"f", "b"}});
  ::testing::internal::CaptureStderr();
  auto r = rename_directory(root / "a", root / "b");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::io());
  EXPECT_EQ(read_file(root / "a" / "f"), "a");
  EXPECT_EQ(read_file(root / "b" / "f"), "b");
  EXPECT_EQ(err.rfind("updater: directory rename failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("(os error 17)\n"), std::string::npos) << err;

  ASSERT_TRUE(rename_directory(root / "a", root / "c").ok());
  EXPECT_EQ(read_file(root / "c" / "f"), "a");
}

}  // namespace
}  // namespace varnock::updater::testing
