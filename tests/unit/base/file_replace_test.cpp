#include "base/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A name of `bytes` bytes: three-byte characters, then ASCII to make up the rest, ending ".csv".
std::string name_of(std::size_t bytes) {
  std::string name;
  while (name.size() + 3 + 4 <= bytes) name += "\u674e";
  while (name.size() + 4 < bytes) name += 'n';
  return name + ".csv";
}

// Every name the file system takes is saved, new or over an old file of that name, whatever the
// temporary file beside it is called; one byte more is the system's own refusal, and nothing is
// left behind either way.
TEST(WriteFileReplacing, EveryNameTheFileSystemTakes) {
  struct Case {
    std::size_t bytes;
    std::string error;  // empty: saved
  };
  const Case cases[] = {
      {1 + 4, ""}, {239, ""}, {240, ""}, {241, ""}, {254, ""}, {255, ""},
      {256, "File name too long (os error 36)"},
  };
  // Both roads: the unnamed file linked in at the end, and the short named file of file systems
  // that make no unnamed files.
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
    for (const auto& c : cases) {
      testing::TempDir dir;
      const std::string name = name_of(c.bytes);
      ASSERT_EQ(name.size(), c.bytes);
      const fs::path target = dir.path() / name;
      Status first = detail::write_file_replacing(target, "first", unnamed);
      if (!c.error.empty()) {
        ASSERT_FALSE(first.ok()) << c.bytes;
        EXPECT_EQ(first.error(), c.error);
        EXPECT_TRUE(entries(dir.path()).empty()) << c.bytes;
        continue;
      }
      ASSERT_TRUE(first.ok()) << c.bytes << ": " << first.error();
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      Status second = detail::write_file_replacing(target, "second", unnamed);
      ASSERT_TRUE(second.ok()) << c.bytes << ": " << second.error();
      EXPECT_EQ(read_file(target), "second") << c.bytes;
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
          << c.bytes;
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name}) << c.bytes;
    }
  }
}

// A link with the longest name keeps pointing at a target with the longest name, which is replaced.
TEST(WriteFileReplacing, LinkAndTargetWithTheLongestNames) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "real");
  const fs::path real = dir.path() / "real" / name_of(255);
  const fs::path link = dir.path() / std::string(255, 'l');
  { std::ofstream(real) << "old"; }
  fs::create_symlink(real, link);
  ASSERT_TRUE(write_file_replacing(link, "new").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(entries(dir.path() / "real").size(), 1u);
}

// The user's own links are followed as the kernel follows them, wherever they stand in the path:
// the file they lead to is replaced (made when missing) and every link stays; a path that leads
// nowhere writable fails with the system's reason and writes nothing.
TEST(WriteFileReplacing, TheUsersOwnLinksAreFollowedAsTheKernelFollowsThem) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // where in the folder -> what it points at
    std::string chosen;   // relative to the folder
    std::string written;  // the file that holds the new text, or empty
    std::string error;    // empty: saved
  };
  const Case cases[] = {
      {"a relative link into a sibling folder", {{"top/l.csv", "../real/file.csv"}}, "top/l.csv", "real/file.csv", ""},
      {"a chain of two links", {{"a.csv", "b.csv"}, {"b.csv", "real/file.csv"}}, "a.csv", "real/file.csv", ""},
      {"a link among the folders", {{"reports", "real"}}, "reports/file.csv", "real/file.csv", ""},
      {"a link among the folders, then up", {{"reports", "real/sub"}}, "reports/../file.csv", "real/file.csv", ""},
      {"a link to a file not made yet", {{"l.csv", "real/new.csv"}}, "l.csv", "real/new.csv", ""},
      {"a link that ends in a slash", {{"l.csv", "real/file.csv/"}}, "l.csv", "", "Not a directory (os error 20)"},
      {"a link to a folder", {{"l.csv", "real"}}, "l.csv", "", "Is a directory (os error 21)"},
      {"a link to itself", {{"l.csv", "l.csv"}}, "l.csv", "", "Too many levels of symbolic links (os error 40)"},
      {"a link into a missing folder", {{"l.csv", "gone/file.csv"}}, "l.csv", "", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    fs::create_directories(dir.path() / "real" / "sub");
    fs::create_directories(dir.path() / "top");
    { std::ofstream(dir.path() / "real" / "file.csv") << "old"; }
    for (const auto& [at, to] : c.links) fs::create_symlink(to, dir.path() / at);
    auto before = entries(dir.path() / "real");
    Status r = write_file_replacing(dir.path() / c.chosen, "new");
    for (const auto& [at, to] : c.links) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(dir.path() / at, ec), to) << at << " is no longer a link";
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(read_file(dir.path() / "real" / "file.csv"), "old");
      EXPECT_EQ(entries(dir.path() / "real"), before);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(dir.path() / c.written), "new");
    if (c.written != "real/file.csv") {
      EXPECT_EQ(read_file(dir.path() / "real" / "file.csv"), "old");
    }
  }
}

// A name past the limit is refused before anything is written: the old files stay as they were.
TEST(WriteFileReplacing, ANameTooLongLeavesTheFolderAsItWas) {
  testing::TempDir dir;
  const fs::path kept = dir.path() / name_of(255);
  { std::ofstream(kept) << "the organizer's old file"; }
  Status r = write_file_replacing(dir.path() / (std::string(252, 'k') + ".csv"), std::string(1 << 20, 'x'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File name too long (os error 36)");
  EXPECT_EQ(read_file(kept), "the organizer's old file");
  EXPECT_EQ(entries(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace varnock
