#include "base/path_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 4321;  // an account no test machine names
constexpr gid_t kStrangers = 4321;

// Sets an access list as an administrator would; false when the file system keeps none.
bool setfacl(const fs::path& path, const std::string& spec) {
  const std::string cmd = "setfacl -m '" + spec + "' '" + path.string() + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// Real folders and files with real access lists, judged through a descriptor of each kind a caller
// holds (O_PATH, as a walk opens them, and O_RDONLY), and through the path walk above them.
TEST(WhyOthersCanChange, RealAccessLists) {
  testing::TempDir temp;
  const uid_t self = ::geteuid();
  const gid_t own_group = ::getegid();
  const PathTrust trust{self, own_group};
  if (!setfacl(temp.path(), "u:" + std::to_string(kStranger) + ":r-x"))
    GTEST_SKIP() << "no setfacl, or " << temp.path() << " keeps no access lists";

  struct Case {
    const char* what;
    bool folder;
    mode_t mode;
    std::string acl;  // setfacl's entries, empty for none
    StickyFolders sticky;
    std::optional<std::string> why;
  };
  const std::string stranger = std::to_string(kStranger), strangers = std::to_string(kStrangers);
  const auto keep = StickyFolders::keep_their_items, open = StickyFolders::are_open_to_others;
  const std::string by_stranger = "is writable through its access list by the user uid " + stranger;
  const Case cases[] = {
      {"the user's private group may write", true, 0770, "", keep, std::nullopt},
      {"a named user may write", true, 0770, "u:" + stranger + ":rwx", keep, by_stranger},
      {"a named user whom the mask keeps from writing", true, 0770, "u:" + stranger + ":rwx,m::r-x", keep,
       std::nullopt},
      {"a named user who may only read", true, 0770, "u:" + stranger + ":r-x", keep, std::nullopt},
      {"the user named", true, 0700, "u:" + std::to_string(self) + ":rwx", keep, std::nullopt},
      {"root named", true, 0700, "u:0:rwx", keep, std::nullopt},
      {"a named group may write", true, 0770, "g:" + strangers + ":rwx", keep,
       "is writable through its access list by the group " + strangers +
           ", which is not the user's own private group"},
      {"the user's private group named", true, 0700, "g:" + std::to_string(own_group) + ":rwx", keep, std::nullopt},
      {"sticky, a named user may write, the user's items kept", true, 01770, "u:" + stranger + ":rwx", keep,
       std::nullopt},
      {"sticky, a named user may write, open to others", true, 01770, "u:" + stranger + ":rwx", open,
       by_stranger + ", who may make what is gone from it again"},
      {"a file a named user may write", false, 0640, "u:" + stranger + ":rw-", keep, by_stranger},
      {"a file a named user may read", false, 0640, "u:" + stranger + ":r--", keep, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path above = temp.path() / std::to_string(++n);
    fs::create_directory(above);
    ASSERT_EQ(::chmod(above.c_str(), 0700), 0);
    const fs::path item = above / "item";
    if (c.folder) {
      fs::create_directory(item);
    } else {
      std::ofstream(item) << "x";
    }
    ASSERT_EQ(::chmod(item.c_str(), c.mode), 0);
    if (!c.acl.empty()) {
      ASSERT_TRUE(setfacl(item, c.acl));
    }

    for (const int how : {O_PATH, O_RDONLY}) {
      const Fd fd(::open(item.c_str(), how | O_NOFOLLOW | O_CLOEXEC));
      ASSERT_GE(fd.get(), 0);
      EXPECT_EQ(why_others_can_change(fd.get(), trust, c.sticky), c.why) << (how == O_PATH ? "O_PATH" : "O_RDONLY");
    }
    // The walk names the folder at fault, wherever it lies.
    ASSERT_TRUE(setfacl(item, "u:" + stranger + ":---"));
    ASSERT_EQ(::chmod(item.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(above.c_str(), c.mode | 0100), 0);
    if (!c.acl.empty()) {
      ASSERT_TRUE(setfacl(above, c.acl));
    }
    const auto unsafe = find_unsafe_path(item, trust, c.sticky);
    EXPECT_EQ(unsafe ? std::optional<std::string>(unsafe->text()) : std::nullopt,
              c.why ? std::optional<std::string>(above.string() + " " + *c.why) : std::nullopt);
  }
}

// "system.posix_acl_access" as the kernel hands it over: a little-endian version 2, then entries of
// tag, permissions and id.
struct Entry {
  std::uint16_t tag, perm;
  std::uint32_t id = 0;
};
std::string acl_bytes(std::initializer_list<Entry> entries, std::uint32_t version = 2) {
  std::string out;
  auto put = [&](std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
  };
  put(version, 4);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

constexpr std::uint16_t kOwner = 0x01, kUser = 0x02, kOwningGroup = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;

// Access lists no file system hands over but a damaged or foreign one might, and the entries the
// kernel limits by the mask next to those it does not.
TEST(WhyOthersCanChange, AccessListBytes) {
  const uid_t self = 1000;
  const gid_t own_group = 1000, shared = kStrangers;
  const PathTrust trust{self, own_group};
  const std::string unreadable = "has an access list that cannot be read";
  const std::string not_private = ", which is not the user's own private group";
  struct Case {
    const char* what;
    std::string bytes;
    gid_t owning_group;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"only the owner may write", acl_bytes({{kOwner, 7}, {kOwningGroup, 5}, {kOther, 5}}), shared, std::nullopt},
      {"the owning group may write, not the mask", acl_bytes({{kOwner, 7}, {kUser, 5, kStranger}, {kOwningGroup, 7}, {kMask, 5}, {kOther, 5}}),
       shared, std::nullopt},
      {"the owning group and the mask", acl_bytes({{kOwner, 7}, {kUser, 5, kStranger}, {kOwningGroup, 7}, {kMask, 7}, {kOther, 5}}),
       shared, "is writable by the group " + std::to_string(shared) + not_private},
      {"a named user, not the mask", acl_bytes({{kOwner, 7}, {kUser, 7, kStranger}, {kOwningGroup, 5}, {kMask, 5}, {kOther, 0}}),
       own_group, std::nullopt},
      {"a named user and the mask", acl_bytes({{kOwner, 7}, {kUser, 2, kStranger}, {kOwningGroup, 5}, {kMask, 2}, {kOther, 0}}),
       own_group, "is writable through its access list by the user uid " + std::to_string(kStranger)},
      {"a named group and the mask", acl_bytes({{kOwner, 7}, {kGroup, 7, shared}, {kOwningGroup, 5}, {kMask, 7}, {kOther, 0}}),
       own_group, "is writable through its access list by the group " + std::to_string(shared) + not_private},
      {"the private group named", acl_bytes({{kOwner, 7}, {kGroup, 7, own_group}, {kOwningGroup, 7}, {kMask, 7}, {kOther, 0}}),
       own_group, std::nullopt},
      {"everyone else, whom no mask limits", acl_bytes({{kOwner, 7}, {kUser, 5, kStranger}, {kOwningGroup, 5}, {kMask, 0}, {kOther, 2}}),
       own_group, "is writable by every user"},
      {"empty", "", own_group, unreadable},
      {"cut short", acl_bytes({{kOwner, 7}, {kOwningGroup, 5}, {kOther, 5}}).substr(0, 15), own_group, unreadable},
      {"another version", acl_bytes({{kOwner, 7}, {kOwningGroup, 5}, {kOther, 5}}, 1), own_group, unreadable},
      {"an unknown tag", acl_bytes({{kOwner, 7}, {kOwningGroup, 5}, {0x40, 7}, {kOther, 5}}), own_group, unreadable},
      {"named entries without a mask", acl_bytes({{kOwner, 7}, {kUser, 7, kStranger}, {kOwningGroup, 5}, {kOther, 5}}),
       own_group, unreadable},
      {"two owners", acl_bytes({{kOwner, 7}, {kOwner, 7}, {kOwningGroup, 5}, {kOther, 5}}), own_group, unreadable},
      {"no one else's entry", acl_bytes({{kOwner, 7}, {kOwningGroup, 5}}), own_group, unreadable},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mode = S_IFDIR | 0755;
    st.st_uid = self;
    st.st_gid = c.owning_group;
    EXPECT_EQ(why_others_can_change(st, std::string_view(c.bytes), trust), c.why) << c.what;
  }
  // Without a list the group bits are the owning group's; with one they are the mask and count
  // for nothing alone.
  struct stat st {};
  st.st_mode = S_IFREG | 0664;
  st.st_uid = self;
  st.st_gid = shared;
  EXPECT_TRUE(why_others_can_change(st, std::nullopt, trust));
  EXPECT_FALSE(why_others_can_change(
      st, acl_bytes({{kOwner, 6}, {kUser, 4, kStranger}, {kOwningGroup, 4}, {kMask, 6}, {kOther, 4}}), trust));
}

}  // namespace
}  // namespace varnock
