/*
 * Tests the CSV save service: how csv_file_name cleans a suggested name, how save_dialog_request
 * derives the dialog's file type, and how save_csv behaves end to end through a fake app and fake
 * save dialog writing into a temporary folder for each test. The CsvSave fixture installs the fake
 * dialog as the process-wide save dialog in SetUp and removes it in TearDown. Each test queues an
 * answer on `dialog` before calling save_csv, then checks the result, the recorded requests and
 * the folder's contents. Some tests also drive write_file_replacing and the /save-asset route of
 * handle_window_services through injected WindowServicesDeps, sometimes running as another account
 * through the support helpers.
 */
#include "services/csv_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "platform/fake/fake_app.h"
#include "platform/fake/fake_save_dialog.h"
#include "services/file_save.h"
#include "services/window_services.h"
#include "support/desktop_user.h"
#include "support/unprivileged.h"

namespace varnock::services {
namespace {

namespace fs = std::filesystem;

// Concatenates `piece` `times` times and gives an empty string for zero, so long names can be
// built with an exact byte count.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}
// U+674E is three bytes in UTF-8, so cjk(n) is 3n bytes; for example cjk(83) is 249 bytes, and 253
// with ".csv".
std::string cjk(std::size_t chars) { return repeat("\u674e", chars); }

TEST(CsvFileName, Cases) {
  struct Case {
    std::string in, out;
  };
  // 196 'n' plus ".csv" is 200 characters; the stem is cut to 180 characters, which the next
  // expected value shows.
  const std::string name200 = std::string(196, 'n') + ".csv";
  // Read together, the expectations say: keep the part after the last '/' or '\', trim white
  // space, drop control characters and ':', map empty, "." and ".." to export.csv, and add ".csv"
  // unless the name already ends in it in any case. The stem is then cut to 180 characters and
  // loses whole characters until the name fits 255 bytes. Example: cjk(180) keeps 83 characters
  // because 83*3+4=253 fits and 84*3+4=256 does not; é (2 bytes) keeps 125 (254 bytes), and
  // U+1F004 (4 bytes) keeps 62 (252 bytes).
  const Case cases[] = {
      {"standings.csv", "standings.csv"},
      {"standings", "standings.csv"},
      {"dir/sub/standings", "standings.csv"},
      {"C:\\Users\\x\\standings.csv", "standings.csv"},
      {"a/b\\c", "c.csv"},
      {"folder/", "export.csv"},
      {"folder\\", "export.csv"},
      {"", "export.csv"},
      {" \t\u3000\u2028 ", "export.csv"},
      {"::\x01\x1f\x7f", "export.csv"},
      {"\u0085\u0080", "export.csv"},  // NEL is white space, U+0080 a control character
      {".", "export.csv"},
      {"..", "export.csv"},
      {" .. ", "export.csv"},
      {"...", "....csv"},
      {"a:b", "ab.csv"},
      {"a\tb", "ab.csv"},
      {"  round 3  ", "round 3.csv"},
      {"round \x01", "round .csv"},  // trimmed before the control character goes
      {"Standings.CSV", "Standings.CSV"},
      {"x.Csv", "x.Csv"},
      {"x.csv.txt", "x.csv.txt.csv"},
      {"<a>|?*\"", "<a>|?*\".csv"},
      {name200, std::string(180, 'n') + ".csv"},
      {std::string(179, 'n') + "\u00e9\u00e9", std::string(179, 'n') + "\u00e9.csv"},  // cut by characters
      {"Turnier \u00fcber alles", "Turnier \u00fcber alles.csv"},
      // Past 255 bytes the name loses whole characters before its extension until it fits.
      {cjk(79), cjk(79) + ".csv"},
      {cjk(180), cjk(83) + ".csv"},
      {cjk(83) + "ab", cjk(83) + "ab.csv"},  // 255 bytes
      {cjk(83) + "abc", cjk(83) + "ab.csv"},
      {cjk(176) + ".CSV", cjk(83) + ".CSV"},
      {repeat("\u00e9", 180), repeat("\u00e9", 125) + ".csv"},
      {repeat("\U0001F004", 180), repeat("\U0001F004", 62) + ".csv"},
      {"reports/" + cjk(200) + ".csv", cjk(83) + ".csv"},
  };
  // Besides the exact name, every result is held to the 255-byte limit, so a wrong expected value
  // cannot hide an overlong name.
  for (const auto& c : cases) {
    const std::string name = csv_file_name(c.in);
    EXPECT_EQ(name, c.out) << "input: " << c.in;
    EXPECT_LE(name.size(), 255u) << "input: " << c.in;
  }
}

// In these cases a file type is given only when the text after the last dot is one to eight ASCII
// letters or digits. The extension keeps its case in the pattern and is upper-cased in the display
// name. Nine characters, a hyphen, an empty extension or a non-ASCII one give no type and no
// default extension.
TEST(SaveDialogRequest, FileTypeFollowsTheExtension) {
  struct Case {
    std::string name;
    std::optional<std::string> display, pattern, ext;
  };
  const Case cases[] = {
      {"standings.csv", "CSV file (*.csv)", "*.csv", "csv"},
      {"Standings.CsV", "CSV file (*.CsV)", "*.CsV", "CsV"},
      {"ostrel-club-operations.zip", "ZIP file (*.zip)", "*.zip", "zip"},
      {"a.12345678", "12345678 file (*.12345678)", "*.12345678", "12345678"},
      {"noextension", std::nullopt, std::nullopt, std::nullopt},
      {"a.123456789", std::nullopt, std::nullopt, std::nullopt},
      {"a.c-v", std::nullopt, std::nullopt, std::nullopt},
      {"a.", std::nullopt, std::nullopt, std::nullopt},
      {"a.\u00e9", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // No owner window is passed. The default name must come back unchanged whether or not a type
    // is found.
    auto r = save_dialog_request(nullptr, c.name);
    EXPECT_EQ(r.default_name, c.name);
    EXPECT_EQ(r.default_extension, c.ext) << c.name;
    EXPECT_EQ(r.file_type.has_value(), c.display.has_value()) << c.name;
    if (r.file_type && c.display) {
      EXPECT_EQ(r.file_type->display_name, *c.display);
      EXPECT_EQ(r.file_type->pattern, *c.pattern);
    }
  }
}

// Binary mode keeps "\r\n" as written, so comparisons are byte for byte. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CsvSave : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and separate tests out of each other's
    // folders. remove_all clears anything an earlier run left behind.
    dir = fs::temp_directory_path() / ("varnock-csv-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    dialog = std::make_shared<platform::fake::FakeSaveDialog>();
    // The dialog is process-wide, so TearDown resets it to nullptr to keep this fake from leaking
    // into later tests.
    platform::set_save_dialog(dialog);
    app = std::make_shared<platform::fake::FakeApp>();
  }
  void TearDown() override {
    platform::set_save_dialog(nullptr);
    // Some tests leave the folder read-only, and remove_all could not delete its contents until
    // owner rights are restored.
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
  // Only file names are returned. Tests count them to prove that a save left no temporary file
  // beside the target.
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
  fs::path dir;
  std::shared_ptr<platform::fake::FakeSaveDialog> dialog;
  std::shared_ptr<platform::fake::FakeApp> app;
};

TEST_F(CsvSave, WritesTheBytesUnchangedAndOffersTheCleanName) {
  // Mixed line endings, a non-ASCII letter and a quoted comma: the file must match byte for byte,
  // with no newline conversion or re-quoting.
  const std::string text = "name,score\r\nM\u00fcller,12\n\"a,b\",3";
  dialog->answer(dir / "out.csv");
  auto r = save_csv(app, "reports/Final: standings", text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_file(dir / "out.csv"), text);
  ASSERT_EQ(dialog->requests().size(), 1u);
  // "reports/Final: standings" keeps "Final: standings", loses the colon and gains the extension.
  EXPECT_EQ(dialog->requests()[0].default_name, "Final standings.csv");
  EXPECT_EQ(dialog->requests()[0].default_extension, "csv");
  // Only out.csv is present, so no temporary file remained after a successful save.
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(CsvSave, OwnerIsTheMainWindowWhenItExists) {
  dialog->answer(SaveCancelled{});
  ASSERT_TRUE(save_csv(app, "a", "x").ok());
  // With no window yet the dialog gets no owner. Once a window labelled "main" exists, its native
  // handle is passed.
  EXPECT_EQ(dialog->requests().back().owner, nullptr);

  platform::WindowSpec spec;
  spec.label = "main";
  auto main = app->create_window(spec);
  ASSERT_TRUE(main.ok());
  ASSERT_TRUE(save_csv(app, "a", "x").ok());
  EXPECT_EQ(dialog->requests().back().owner, (*main)->native_handle());
}

TEST_F(CsvSave, CancelAnswersFalseAndWritesNothing) {
  dialog->answer(SaveCancelled{});
  auto r = save_csv(app, "a", "x");
  ASSERT_TRUE(r.ok());
  // Cancelling is a successful result holding false; true means the file was written.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(entries().empty());
}

TEST_F(CsvSave, SizeLimitCountsBytesAndRefusesBeforeTheDialog) {
  dialog->answer(dir / "big.csv");
  // Exactly kMaxCsvBytes is still accepted and written in full.
  std::string text(kMaxCsvBytes, 'x');
  auto r = save_csv(app, "big", text);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(fs::file_size(dir / "big.csv"), kMaxCsvBytes);

  std::string three_byte;
  three_byte.reserve(kMaxCsvBytes + 1);
  // € is three UTF-8 bytes, and 11,184,811 * 3 = 33,554,433. The assert pins this at one byte over
  // the limit while the text has far fewer characters, which shows the limit counts bytes.
  for (int i = 0; i < 11'184'811; ++i) three_byte += "\u20AC";
  ASSERT_EQ(three_byte.size(), kMaxCsvBytes + 1);
  r = save_csv(app, "big", std::move(three_byte));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The CSV is too large to save.");
  // The request count stays at one: the oversized text is refused before any dialog opens.
  EXPECT_EQ(dialog->requests().size(), 1u);
}

TEST_F(CsvSave, DialogFailuresReachThePage) {
  // A dialog failure's text reaches the caller unchanged, while a crashed dialog is reported with
  // a fixed sentence.
  dialog->answer(SaveFailed{"The save dialog failed: no display"});
  auto r = save_csv(app, "a", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The save dialog failed: no display");

  dialog->crash(true);
  r = save_csv(app, "a", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The save dialog closed unexpectedly.");
}

// A failed write must keep the organizer's old file and leave no temporary file behind.
TEST_F(CsvSave, FailedWriteKeepsTheOldFile) {
  const fs::path target = dir / "standings.csv";
  { std::ofstream(target) << "old contents"; }
  dialog->answer(target);

  // The folder refuses new files: the temporary file cannot be made.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores directory permissions, so the refusal can only be observed for an ordinary user.
  if (::geteuid() != 0) {
    auto r = save_csv(app, "standings", "new contents");
    ASSERT_FALSE(r.ok());
    // rfind(..., 0) == 0 checks only the prefix, because the message may continue after the OS
    // reason.
    EXPECT_EQ(r.error().rfind("The CSV could not be saved: Permission denied (os error 13)", 0), 0u) << r.error();
    EXPECT_EQ(read_file(target), "old contents");
  }
  // Write access is restored so the later steps in this test can create files again.
  fs::permissions(dir, fs::perms::owner_all);

  // The parent folder does not exist, so the save fails with the OS's "No such file or directory".
  dialog->answer(dir / "gone" / "x.csv");
  auto missing = save_csv(app, "x", "data");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The CSV could not be saved: No such file or directory (os error 2)");

  // The target is a folder.
  fs::create_directories(dir / "taken.csv" / "inner");
  dialog->answer(dir / "taken.csv");
  auto r = save_csv(app, "taken", "data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("The CSV could not be saved: ", 0), 0u);
  EXPECT_EQ(entries().size(), 2u);  // standings.csv and the folder, no temporary file
  EXPECT_EQ(read_file(target), "old contents");
}

// A file the organizer may not write (mode 0444, in a folder they may write) is refused with each
// road's own failure text and stays as it was, for the CSV and for the plugin archive alike.
TEST_F(CsvSave, AFileTheUserMayNotWriteIsRefusedAndStays) {
  varnock::testing::give_to_unprivileged(dir);
  const fs::path target = dir / "locked";
  WindowServicesDeps deps;
  // The plugin road gets fixed content for the asset, no main window, a dialog that always answers
  // the locked path, and write_file_replacing as its writer.
  deps.page_file = [](std::string_view) { return std::optional<std::string>("PK plugin"); };
  deps.main_window = [] { return nullptr; };
  deps.save_dialog = [&](void*, const std::string&) -> SaveDialogOutcome { return target; };
  deps.write_file = write_file_replacing;
  struct Road {
    const char* name;
    std::function<std::string()> save;  // the failure text the page gets
    std::string expected;
  };
  const Road roads[] = {
      {"csv",
       [&] {
         auto r = save_csv(app, "locked", "new contents");
         // Any ok result counts as "saved", so only a refusal can match the expected failure text.
         return r.ok() ? std::string("saved") : r.error();
       },
       "The CSV could not be saved: Permission denied (os error 13)"},
      {"plugin",
       [&] {
         Json reply = handle_window_services(app, "main", "/save-asset", {{"asset", std::string(kPluginAssetName)}}, deps);
         // A reply without an "error" field is treated as a save.
         return reply.value("error", std::string("saved"));
       },
       "Varnock could not save the plugin: Permission denied (os error 13)"},
  };
  for (const auto& road : roads) {
    // The body runs as an unprivileged account, for which mode 0444 actually refuses the write. It
    // returns an empty string on success or the first thing that went wrong.
    std::string failed = varnock::testing::run_unprivileged([&]() -> std::string {
      // The file is recreated on each road so the first road's outcome cannot affect the second.
      fs::remove(target);
      { std::ofstream(target) << "old contents"; }
      fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      dialog->answer(target);
      const std::string answer = road.save();
      if (answer != road.expected) return "answered " + answer;
      if (read_file(target) != "old contents") return "the old file changed";
      if (fs::status(target).permissions() != (fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read))
        return "the old file's mode changed";
      std::size_t count = 0;
      // Exactly one entry, the locked file itself, means no temporary file was left in the folder.
      for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++count;
      return count == 1 ? std::string() : "a temporary file was left";
    });
    EXPECT_EQ(failed, "") << road.name;
  }
}

// A path the dialog hands back is saved whatever its name's length up to the file system's 255
// bytes; past it the page gets the save's failure text and nothing is written.
TEST_F(CsvSave, NamesUpToTheFileSystemsLimit) {
  // Each path's file name is exactly `bytes` long: bytes-4 'n's plus ".csv". 256 is one past the
  // 255-byte limit and gets the OS's "File name too long".
  for (std::size_t bytes : {239u, 240u, 255u, 256u}) {
    const fs::path target = dir / (std::string(bytes - 4, 'n') + ".csv");
    dialog->answer(target);
    auto r = save_csv(app, "x", "data");
    if (bytes <= 255) {
      ASSERT_TRUE(r.ok() && *r) << bytes;
      EXPECT_EQ(read_file(target), "data");
    } else {
      ASSERT_FALSE(r.ok()) << bytes;
      EXPECT_EQ(r.error(), "The CSV could not be saved: File name too long (os error 36)");
    }
  }
  // Three files were written; the 256-byte name created nothing.
  EXPECT_EQ(entries().size(), 3u);
}

// The old text is longer than the new one, so a replacement that did not truncate would leave a
// tail. The 0640 mode must survive the save, and no temporary file may remain.
TEST_F(CsvSave, ReplacesAnExistingFileAndKeepsItsPermissions) {
  const fs::path target = dir / "standings.csv";
  { std::ofstream(target) << "a much longer old text than the new one"; }
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  dialog->answer(target);
  auto r = save_csv(app, "standings", "new");
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(CsvSave, WritingThroughALinkReplacesWhatItPointsAt) {
  const fs::path real = dir / "real.csv";
  { std::ofstream(real) << "old"; }
  fs::create_symlink(real, dir / "link.csv");
  // write_file_replacing is called directly: the link stays a link, and the file it points at
  // receives the new bytes.
  ASSERT_TRUE(write_file_replacing(dir / "link.csv", "new").ok());
  EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
  EXPECT_EQ(read_file(real), "new");
}

// Two accounts and the folders the other account can change (a shared group's, sticky or not, one
// it owns, and one everybody may write, as /tmp): a link that account planted there under the name
// the organizer chooses is not followed, whoever's file it points at, and the save fails with the
// road's sentence and the system's reason before anything is written; the organizer's own links and
// root's still are. The organizer is the desktop user (private group, umask 002, and in a group it
// shares with the planter), the planter "nobody".
TEST_F(CsvSave, ALinkAnotherAccountPlantedInASharedFolderIsNotFollowed) {
  // chown, lchown and running as another user all need root.
  if (::geteuid() != 0) GTEST_SKIP() << "two accounts are made only as root (as CI runs)";
  auto organizer = varnock::testing::desktop_user();
  ASSERT_TRUE(organizer.ok()) << organizer.error();
  ASSERT_TRUE(organizer->other);
  const uid_t user = organizer->uid, planter = varnock::testing::kNobody, root = 0;
  ASSERT_NE(user, planter);

  // kNobody serves as both the planter's uid and its group id.
  const gid_t both = varnock::testing::kNobody;  // the planter's group, which the organizer is in too
  std::vector<gid_t> organizer_groups = organizer->groups;
  // Adding `both` to the organizer's groups makes run_as give the organizer membership in the
  // planter's group.
  organizer_groups.push_back(both);

  const fs::path home = dir / "home";         // the organizer's own folder, 0755
  const fs::path shared = dir / "shared";     // root's, 1777
  const fs::path others = dir / "others-own"; // the planter's, 0755: only it may write there
  const fs::path others_open = dir / "others-open";    // the planter's, 0777
  const fs::path group_folder = dir / "group";         // the organizer's, of the group both are in, 2775
  const fs::path sticky_group = dir / "sticky-group";  // root's, of that group, 1770
  const fs::path own_file = home / "bashrc";
  const std::string old_text = "the organizer's own file\n";
  // The whole tree is rebuilt for each case so no case sees an earlier case's links or writes. The
  // test folder is made 0755 so other accounts can reach into it.
  auto lay_out = [&] {
    for (auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(home);
    fs::create_directories(shared);
    for (const fs::path& p : {others, others_open, group_folder, sticky_group}) fs::create_directories(p);
    { std::ofstream(own_file) << old_text; }
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(own_file.c_str(), 0644), 0);
    organizer->hand_over(home);
    ASSERT_EQ(::chown(others.c_str(), planter, planter), 0);
    ASSERT_EQ(::chown(others_open.c_str(), planter, planter), 0);
    ASSERT_EQ(::chown(group_folder.c_str(), organizer->uid, both), 0);
    ASSERT_EQ(::chown(sticky_group.c_str(), 0, both), 0);
    ASSERT_EQ(::chmod(others.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(others_open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(group_folder.c_str(), 02775), 0);
    ASSERT_EQ(::chmod(sticky_group.c_str(), 01770), 0);
  };
  // lchown changes the link itself, not its target. The link's owner is what separates the
  // followed cases from the refused ones.
  auto plant = [](const fs::path& at, const fs::path& to, uid_t owner) {
    fs::create_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
  };
  // Every name under the test's folder, with what each link points at.
  auto listing = [&] {
    std::map<fs::path, fs::path> out;
    // recursive_directory_iterator does not descend through directory links by default, so a link
    // such as shared/reports is recorded once and not walked into.
    for (auto& e : fs::recursive_directory_iterator(dir))
      out[e.path()] = e.is_symlink() ? fs::read_symlink(e.path()) : fs::path();
    return out;
  };

  struct Case {
    std::string what;
    std::function<fs::path()> plant;  // lays the links and answers the path the organizer chooses
    fs::path written;                 // the file the save replaces, or would have replaced
    bool followed;
  };
  // Links owned by the organizer, or by root as the sticky folder's owner, are followed. A chain
  // with a planted second link and a planted link in the middle of the path are not. A relative
  // target such as "new.csv" resolves against the link's own folder, here home.
  std::vector<Case> cases = {
      {"the organizer's own link in the sticky folder",
       [&] { plant(shared / "leaderboard.csv", own_file, user); return shared / "leaderboard.csv"; },
       own_file, true},
      {"the sticky folder's owner's link",
       [&] { plant(shared / "leaderboard.csv", own_file, root); return shared / "leaderboard.csv"; },
       own_file, true},
      {"the organizer's own link in the group's folder",
       [&] { plant(group_folder / "leaderboard.csv", own_file, user); return group_folder / "leaderboard.csv"; },
       own_file, true},
      {"the organizer's link in their own folder",
       [&] { plant(home / "leaderboard.csv", "bashrc", user); return home / "leaderboard.csv"; },
       own_file, true},
      {"a chain whose second link was planted",
       [&] {
         plant(shared / "planted.csv", own_file, planter);
         plant(home / "leaderboard.csv", "../shared/planted.csv", user);
         return home / "leaderboard.csv";
       },
       own_file, false},
      {"a planted link among the folders",
       [&] { plant(shared / "reports", home, planter); return shared / "reports" / "bashrc"; },
       own_file, false},
      {"the organizer's link to a file not made yet",
       [&] { plant(home / "leaderboard.csv", "new.csv", user); return home / "leaderboard.csv"; },
       home / "new.csv", true},
  };
  // In every folder the planter can change, its link is followed neither to the organizer's file
  // nor to a name not made yet.
  const std::pair<const char*, fs::path> changeable[] = {
      {"the sticky folder", shared},
      {"a folder only it may write", others},
      {"its folder everybody may write", others_open},
      {"the folder of a group both are in", group_folder},
      {"the sticky folder of a group both are in", sticky_group},
  };
  // Each changeable folder adds two refused cases, one to the organizer's file and one to a name
  // not yet made: ten more, seventeen cases in all, run on both roads.
  for (const auto& [where, folder] : changeable) {
    const fs::path name = folder / "leaderboard.csv";
    cases.push_back({std::string("another account's link in ") + where,
                     [&, name] { plant(name, own_file, planter); return name; }, own_file, false});
    cases.push_back({std::string("another account's link to a file not made yet in ") + where,
                     [&, name] { plant(name, home / "made.csv", planter); return name; }, home / "made.csv", false});
  }

  WindowServicesDeps deps;
  deps.page_file = [](std::string_view) { return std::optional<std::string>("PK plugin"); };
  deps.main_window = [] { return nullptr; };
  fs::path chosen;
  // `chosen` is captured by reference so the plugin road answers the path that each case sets.
  deps.save_dialog = [&](void*, const std::string&) -> SaveDialogOutcome { return chosen; };
  deps.write_file = write_file_replacing;
  struct Road {
    const char* name;
    std::function<std::string()> save;  // "saved", or the failure text the page gets
    std::string text, refusal;
  };
  const Road roads[] = {
      {"csv",
       [&] {
         auto r = save_csv(app, "leaderboard", "new standings");
         // A cancel becomes "cancelled", which never matches either expected answer, so it fails
         // the case.
         return r.ok() ? std::string(*r ? "saved" : "cancelled") : r.error();
       },
       "new standings", "The CSV could not be saved: Permission denied (os error 13)"},
      {"plugin",
       [&] {
         Json reply = handle_window_services(app, "main", "/save-asset", {{"asset", std::string(kPluginAssetName)}}, deps);
         return reply.value("error", std::string("saved"));
       },
       "PK plugin", "Varnock could not save the plugin: Permission denied (os error 13)"},
  };

  for (const auto& road : roads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ": " + c.what);
      lay_out();
      chosen = c.plant();
      dialog->answer(chosen);
      // Whether the target existed is recorded before the save, to choose which check applies
      // afterwards.
      const bool existed = fs::exists(c.written);
      const auto before = listing();

      const std::string failed = varnock::testing::run_as(
          organizer->uid, organizer->gid, organizer_groups, varnock::testing::kDesktopUmask, [&]() -> std::string {
            const std::string answer = road.save();
            const std::string expected = c.followed ? "saved" : road.refusal;
            return answer == expected ? std::string() : "answered " + answer;
          });
      EXPECT_EQ(failed, "");

      if (c.followed) {
        EXPECT_EQ(read_file(c.written), road.text);
      } else if (existed) {
        EXPECT_EQ(read_file(c.written), old_text);
      } else {
        // symlink_status does not follow links, so this passes only if nothing at all, not even a
        // link, was made at that name.
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.written)));
      }
      // The links stay as they were and nothing else is made: no temporary file anywhere.
      auto expected = before;
      // A followed save to a name not yet made adds that one regular file. Where the file already
      // existed, emplace leaves the map unchanged.
      if (c.followed) expected.emplace(c.written, fs::path());
      EXPECT_EQ(listing(), expected);
    }
  }
}

TEST_F(CsvSave, ConcurrentSavesDoNotWaitForEachOther) {
  // With the fake dialog held, each dialog stays open until release, and cancelling lets both
  // saves end with an ok result.
  dialog->hold();
  dialog->answer(SaveCancelled{});
  std::thread first([&] { EXPECT_TRUE(save_csv(app, "one", "1").ok()); });
  dialog->wait_for_requests(1);
  std::thread second([&] { EXPECT_TRUE(save_csv(app, "two", "2").ok()); });
  // If save_csv made the second save wait for the first dialog, this wait would never finish.
  dialog->wait_for_requests(2);  // the second dialog opened while the first is still open
  dialog->release();
  first.join();
  second.join();
}

}  // namespace
}  // namespace varnock::services
