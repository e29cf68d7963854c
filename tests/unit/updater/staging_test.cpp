#include "updater/staging.h"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "platform/linux/minizip_reader.h"
#include "support/release_builder.h"
#include "support/temp_dir.h"
#include "updater/file_ops.h"

namespace varnock::updater {
namespace {

using testing::ArchiveEntry;

constexpr std::uint64_t kNow = 1800000000;

class Staging : public ::testing::Test {
 protected:
  Staging() : lane_(testing::test_lane()) {
    platform::set_zip_reader(platform::make_minizip_reader());
    files_ = {{"varnock.exe", "MZ program"}, {"resources/app.dat", "page data"}};
    offer_ = testing::make_release(lane_, kNow).offer;
    offer_.manifest.payload = testing::payload_digests(files_);
    updater_dir_ = root_.path() / "Updater";
    std::filesystem::create_directory(updater_dir_);
  }
  ~Staging() override { platform::set_zip_reader(nullptr); }

  std::vector<ArchiveEntry> sound_entries() const { return testing::release_entries("Varnock", files_); }

  Result<std::filesystem::path, UpdateError> stage(const std::string& archive) {
    const auto download = updater_dir_ / "archive.download";
    testing::write_file(download, archive);
    return verify_update_archive(download, offer_, lane_, staging());
  }
  std::filesystem::path staging() const { return updater_dir_ / "unpack.1"; }

  // Everything below the test's root, as relative paths.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
      out.insert(std::filesystem::relative(e.path(), root_.path()).string());
    }
    return out;
  }

  testing::TempDir root_;
  UpdateLane lane_;
  std::map<std::string, std::string> files_;
  Offer offer_;
  std::filesystem::path updater_dir_;
};

TEST_F(Staging, SoundArchiveIsUnpackedIntoTheStagedFolder) {
  auto staged = stage(testing::build_zip(sound_entries()));
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(*staged, staging() / "Varnock");
  EXPECT_EQ(testing::read_file(*staged / "varnock.exe"), "MZ program");
  EXPECT_EQ(testing::read_file(*staged / "resources" / "app.dat"), "page data");

  // Entries without a Unix mode are judged by their names alone; folder entries are optional.
  std::vector<ArchiveEntry> bare = {{.name = "Varnock/varnock.exe", .data = "MZ program", .default_mode = false},
                                    {.name = "Varnock/resources/app.dat", .data = "page data", .default_mode = false}};
  std::filesystem::remove_all(staging());
  EXPECT_TRUE(stage(testing::build_zip(bare)).ok());
}

TEST_F(Staging, EveryFileThenEveryFolderMadeIsFlushedChildrenBeforeParents) {
  files_["resources/deep/more/x.dat"] = "deep data";
  offer_.manifest.payload = testing::payload_digests(files_);
  std::vector<std::pair<std::string, std::filesystem::path>> flushes;
  set_flush_observer([&](std::string_view kind, const std::filesystem::path& path) {
    flushes.emplace_back(std::string(kind), path);
  });
  auto staged = stage(testing::build_zip(sound_entries()));
  set_flush_observer(nullptr);
  ASSERT_TRUE(staged.ok()) << staged.error();

  std::set<std::filesystem::path> files, folders;
  std::size_t last_file = 0, first_folder = flushes.size();
  for (std::size_t i = 0; i < flushes.size(); ++i) {
    if (flushes[i].first == "file") {
      files.insert(flushes[i].second);
      last_file = i;
    } else {
      folders.insert(flushes[i].second);
      first_folder = std::min(first_folder, i);
    }
  }
  EXPECT_LT(last_file, first_folder);
  const std::set<std::filesystem::path> staged_files = {*staged / "varnock.exe", *staged / "resources/app.dat",
                                                        *staged / "resources/deep/more/x.dat"};
  EXPECT_EQ(files, staged_files);
  const std::set<std::filesystem::path> made = {updater_dir_, staging(), *staged, *staged / "resources",
                                                *staged / "resources/deep", *staged / "resources/deep/more"};
  EXPECT_EQ(folders, made);
  auto position = [&](const std::filesystem::path& folder) {
    for (std::size_t i = 0; i < flushes.size(); ++i) {
      if (flushes[i].first == "folder" && flushes[i].second == folder) return i;
    }
    return flushes.size();
  };
  for (const auto& folder : made) {
    if (folder != updater_dir_) {
      EXPECT_LT(position(folder), position(folder.parent_path())) << folder;
    }
  }
}

TEST_F(Staging, EachFaultyArchiveIsRefusedAndNothingIsWrittenOutsideTheStagingFolder) {
  auto with = [this](std::vector<ArchiveEntry> extra) {
    auto entries = sound_entries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::function<void(Offer&)> edit_offer;
    UpdateError expected;
  } cases[] = {
      {"../ at the top", with({{.name = "../evil.txt", .data = "x"}}), nullptr, UpdateError::archive("top")},
      {"../ inside the top folder", with({{.name = "Varnock/../evil.txt", .data = "x"}}), nullptr,
       UpdateError::archive("unlisted")},
      {"../ in a listed name", with({{.name = "Varnock/../evil.txt", .data = "x"}}),
       [](Offer& o) { o.manifest.payload["../evil.txt"] = testing::payload_digests({{"x", "x"}}).at("x"); },
       UpdateError::archive("unlisted")},
      {"absolute path", with({{.name = "/Varnock/evil.txt", .data = "x"}}), nullptr, UpdateError::archive("top")},
      {"absolute path inside the top folder", with({{.name = "Varnock//tmp/evil.txt", .data = "x"}}), nullptr,
       UpdateError::archive("unlisted")},
      {"drive letter", with({{.name = "C:/Varnock/evil.txt", .data = "x"}}), nullptr, UpdateError::archive("top")},
      {"drive letter inside the top folder", with({{.name = "Varnock/C:evil.txt", .data = "x"}}), nullptr,
       UpdateError::archive("unlisted")},
      {"UNC name", with({{.name = "//server/share/evil.txt", .data = "x"}}), nullptr, UpdateError::archive("top")},
      {"UNC name with back slashes", with({{.name = "\\\\server\\share\\evil.txt", .data = "x"}}), nullptr,
       UpdateError::archive("path")},
      {"back slash", with({{.name = "Varnock\\evil.txt", .data = "x"}}), nullptr, UpdateError::archive("path")},
      {"symbolic link entry", {{.name = "Varnock/"}, {.name = "Varnock/varnock.exe", .data = "/etc/passwd", .unix_mode = 0120777},
                               {.name = "Varnock/resources/app.dat", .data = "page data"}},
       nullptr, UpdateError::archive("type")},
      {"folder entry that is a link", with({{.name = "Varnock/resources/sub/", .unix_mode = 0120777}}), nullptr,
       UpdateError::archive("type")},
      {"duplicate names", with({{.name = "Varnock/varnock.exf", .data = "MZ other", .stored_name = "Varnock/varnock.exe"}}),
       nullptr, UpdateError::archive("path")},
      {"names differing only in letter case", with({{.name = "Varnock/VARNOCK.exe", .data = "MZ other"}}), nullptr,
       UpdateError::archive("path")},
      {"folder beside a file of the same name", with({{.name = "Varnock/varnock.exe/"}}), nullptr,
       UpdateError::archive("path")},
      {"top folder in another letter case", with({{.name = "varnock/x.dat", .data = "x"}}), nullptr,
       UpdateError::archive("top")},
      {"file missing from the archive", sound_entries(),
       [](Offer& o) { o.manifest.payload["resources/more.dat"] = std::string(64, 'a'); },
       UpdateError::archive("missing")},
      {"file extra to the manifest", with({{.name = "Varnock/extra.dll", .data = "x"}}), nullptr,
       UpdateError::archive("unlisted")},
      {"folder leading to no listed file", with({{.name = "Varnock/plugins/"}}), nullptr,
       UpdateError::archive("unlisted")},
      {"reserved device name for a file", with({{.name = "Varnock/con.txt", .data = "x"}}),
       [](Offer& o) { o.manifest.payload["con.txt"] = std::string(64, 'a'); }, UpdateError::archive("unlisted")},
      {"reserved device name for a folder", with({{.name = "Varnock/con/"}}),
       [](Offer& o) { o.manifest.payload["con/x"] = std::string(64, 'a'); }, UpdateError::archive("type")},
      {"no program", {{.name = "Varnock/resources/app.dat", .data = "page data"}},
       [](Offer& o) { o.manifest.payload.erase("varnock.exe"); }, UpdateError::archive("missing")},
      {"wrong per-file digest", sound_entries(),
       [](Offer& o) { o.manifest.payload["resources/app.dat"] = std::string(64, 'a'); }, UpdateError::archive("digest")},
      {"declared sizes over 1 GiB", {{.name = "Varnock/varnock.exe", .data = "MZ program"},
                                     {.name = "Varnock/resources/app.dat", .data = "page data", .declared_size = 1073741815}},
       nullptr, UpdateError::archive("size")},
      {"more bytes than declared", {{.name = "Varnock/varnock.exe", .data = "MZ program"},
                                    {.name = "Varnock/resources/app.dat", .data = "page data", .declared_size = 4}},
       nullptr, UpdateError::archive("size")},
      {"damaged entry", {{.name = "Varnock/varnock.exe", .data = "MZ program"},
                         {.name = "Varnock/resources/app.dat", .data = "page data", .corrupt = true}},
       nullptr, UpdateError::archive("zip")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Offer kept = offer_;
    if (c.edit_offer) c.edit_offer(offer_);
    const auto before = tree();
    auto staged = stage(testing::build_zip(c.entries));
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error(), c.expected);
    EXPECT_FALSE(std::filesystem::exists(staging()));
    auto after = tree();
    after.erase("Updater/archive.download");
    auto expected_tree = before;
    expected_tree.erase("Updater/archive.download");
    EXPECT_EQ(after, expected_tree);
    offer_ = kept;
  }
}

TEST_F(Staging, LimitsAndFileErrors) {
  // 512 entries pass, 513 fail whatever they are.
  std::map<std::string, std::string> many = files_;
  for (int i = 0; many.size() < 510; ++i) many["f" + std::to_string(i)] = "x";
  offer_.manifest.payload = testing::payload_digests(many);
  const auto entries = testing::release_entries("Varnock", many);  // 512 with the two folders
  ASSERT_EQ(entries.size(), 512u);
  // One listed file more than the archive holds: the count passes and the next check speaks.
  offer_.manifest.payload["zz-absent"] = std::string(64, 'a');
  EXPECT_EQ(stage(testing::build_zip(entries)).error(), UpdateError::archive("missing"));
  auto over = entries;
  over.push_back({.name = "Varnock/extra", .data = "x"});
  EXPECT_EQ(stage(testing::build_zip(over)).error(), UpdateError::archive("entries"));

  offer_.manifest.payload = testing::payload_digests(files_);
  EXPECT_EQ(stage("this is not a zip file").error(), UpdateError::archive("zip"));
  EXPECT_EQ(verify_update_archive(updater_dir_ / "missing.download", offer_, lane_, staging()).error(),
            UpdateError::io());
  std::filesystem::create_directory(staging());
  EXPECT_EQ(stage(testing::build_zip(sound_entries())).error(), UpdateError::io());
}

TEST(SafeArchivePath, ReservedNamesAndTrailingDots) {
  for (const char* safe : {"varnock.exe", "COM0", "console", "nul2", "lib/com10.dll", "a/LPT0"}) {
    EXPECT_TRUE(is_safe_archive_path(safe)) << safe;
  }
  for (const char* unsafe : {"con.txt", "Aux", "lpt1.log", "a/NUL", "prn.x.y", "COM9", "a/b.", "x/../y", "/abs", "a\\b"}) {
    EXPECT_FALSE(is_safe_archive_path(unsafe)) << unsafe;
  }
}

}  // namespace
}  // namespace varnock::updater
