#include "updater/update_lane.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support/release_builder.h"
#include "support/temp_dir.h"
#include "unit/updater_install/install_fixture.h"
#include "updater/download.h"

namespace varnock::updater {
namespace {

using testing::ScopedEnv;

TEST(UpdateLane, OnlyTheExactIdentifierSystemAndProcessorSelectALane) {
  const UpdateLane* windows = select_update_lane("app.zabrio.varnock.engine", "windows", "x86_64");
  ASSERT_NE(windows, nullptr);
  EXPECT_EQ(windows->os, "windows");
  EXPECT_EQ(windows->arch, "x86_64");
  EXPECT_EQ(windows->environment, "production");
  EXPECT_EQ(windows->app_name, "Varnock");
  EXPECT_EQ(windows->exe_name, "varnock.exe");
  EXPECT_TRUE(windows->catalog_url.starts_with("https://"));
  EXPECT_TRUE(windows->catalog_url.ends_with(
      "/functions/v1/varnock-desktop-feed/production/engine-ui/windows/x86_64/catalog.json"));
  EXPECT_TRUE(windows->downloads_url.starts_with("https://"));
  EXPECT_FALSE(windows->downloads_url.ends_with("/"));

  const UpdateLane* mac = select_update_lane("app.zabrio.varnock.engine", "macos", "aarch64");
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(mac->arch, "arm64");  // selected by "aarch64", released as "arm64"
  EXPECT_TRUE(mac->catalog_url.ends_with("/engine-ui/macos/arm64/catalog.json"));
  EXPECT_EQ(mac->app_name, "Varnock.app");
  EXPECT_EQ(mac->exe_name, "varnock");
  EXPECT_EQ(mac->public_key, windows->public_key);

  const UpdateLane* linux_lane = select_update_lane("app.zabrio.varnock.engine", "linux", "x86_64");
  ASSERT_NE(linux_lane, nullptr);
  EXPECT_EQ(linux_lane->os, "linux");
  EXPECT_EQ(linux_lane->arch, "x86_64");
  EXPECT_EQ(linux_lane->environment, "production");
  EXPECT_TRUE(linux_lane->catalog_url.starts_with("https://"));
  EXPECT_TRUE(linux_lane->catalog_url.ends_with(
      "/functions/v1/varnock-desktop-feed/production/engine-ui/linux/x86_64/catalog.json"));
  EXPECT_EQ(linux_lane->downloads_url, windows->downloads_url);
  EXPECT_EQ(linux_lane->public_key, windows->public_key);
  EXPECT_EQ(linux_lane->app_name, "Varnock");
  EXPECT_EQ(linux_lane->exe_name, "varnock");
  // This program is a Linux x86-64 build: its own lane is the Linux one, never the Windows one.
  EXPECT_EQ(build_update_lane(), linux_lane);

  const char* refused[][3] = {
      {"App.zabrio.varnock.engine", "windows", "x86_64"},
      {"app.zabrio.varnock.engine ", "windows", "x86_64"},
      {"app.zabrio.varnock.engine", "macos", "arm64"},
      {"app.zabrio.varnock.engine", "windows", "aarch64"},
      {"app.zabrio.varnock.engine", "Windows", "x86_64"},
      {"app.zabrio.varnock.engine", "linux", "aarch64"},
      {"app.zabrio.varnock.engine", "Linux", "x86_64"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(select_update_lane(r[0], r[1], r[2]), nullptr) << r[0] << "|" << r[1] << "|" << r[2];
  }
}

TEST(UpdateLane, VerifyingKeyLoadsAndBadKeysAreBuildDefects) {
  UpdateLane lane = varnock::testing::test_lane();
  const auto key = load_update_verifying_key(lane);
  EXPECT_EQ(key, varnock::testing::test_key_pair().public_key);

  struct Case {
    const char* key;
    const char* fault;
  } cases[] = {
      {"GJFIomh5lKFeXZOcMg9uz3rRgMnNSsA6UG+wmkqcMC==", "compiled-in key is 32 bytes"},  // 31 bytes
      {"GJFIomh5lKFeXZOcMg9uz3rRgMnNSsA6UG+wmkqcMCR=", "compiled-in key is 32 bytes"},  // leftover bits
      {"not base64", "compiled-in key is 32 bytes"},
      // y = 2 has no x on the curve.
      {"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "compiled-in key is a valid Ed25519 point"},
  };
  for (const Case& c : cases) {
    lane.public_key = c.key;
    try {
      (void)load_update_verifying_key(lane);
      ADD_FAILURE() << c.key << " loaded";
    } catch (const UpdateKeyFault& fault) {
      EXPECT_STREQ(fault.what(), c.fault) << c.key;
    }
  }
}

TEST(UpdateLane, ClockIsWholeSecondsSince1970) {
  const std::uint64_t before = static_cast<std::uint64_t>(::time(nullptr));
  const std::uint64_t now = unix_time_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

TEST(UpdateLane, TransportAcceptsOnlyAPlainLoopbackAddressWithAPort) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"HTTP://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:8080/", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
      {"http://127.0.0.1:80/", std::nullopt},
      {"https://127.0.0.1:8443/", std::nullopt},
      {"http://127.0.0.1:8080/catalog", std::nullopt},
      {"http://127.0.0.1:8080/?", std::nullopt},
      {"http://127.0.0.1:8080/#x", std::nullopt},
      {"http://user@127.0.0.1:8080/", std::nullopt},
      {"http://:pw@127.0.0.1:8080/", std::nullopt},
      {"", std::nullopt},
      {"not a url", std::nullopt},
      {"http://127.0.0.1:8080/\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_update_transport(c.value), c.expected) << c.value;
  }
  ::setenv(kUpdateTransportVariable, "http://127.0.0.1:9/", 1);
  EXPECT_EQ(select_update_transport(), "http://127.0.0.1:9");
  ::unsetenv(kUpdateTransportVariable);
  EXPECT_EQ(select_update_transport(), std::nullopt);
}

TEST(UpdateLane, UpdaterFolderIsMadeOnlyWhereNoLinkLeadsAnywhere) {
  varnock::testing::TempDir temp;
  const UpdateLane lane = varnock::testing::test_lane();
  const auto base = temp.path() / "local";
  std::filesystem::create_directory(base);

  auto made = ensure_updater_dir(base, lane);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, base / "app.zabrio.varnock.engine" / "Updater");
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  std::filesystem::create_directory(*made / "kept");
  auto again = ensure_updater_dir(base, lane);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(std::filesystem::exists(*again / "kept"));  // an existing folder is used unchanged

  // Through a symbolic link, relative, missing, or with a file where a folder should be: Io.
  std::filesystem::create_directory_symlink(base, temp.path() / "linked");
  const auto file_base = temp.path() / "filebase";
  std::filesystem::create_directories(file_base / "app.zabrio.varnock.engine");
  { std::ofstream(file_base / "app.zabrio.varnock.engine" / "Updater") << "x"; }
  const auto link_level = temp.path() / "linklevel";
  std::filesystem::create_directory(link_level);
  std::filesystem::create_directory_symlink(base, link_level / "app.zabrio.varnock.engine");
  for (const auto& refused : {temp.path() / "linked", std::filesystem::path("relative/local"),
                              temp.path() / "missing", file_base, link_level}) {
    auto r = ensure_updater_dir(refused, lane);
    EXPECT_FALSE(r.ok()) << refused;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), UpdateError::io());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "missing"));

  EXPECT_TRUE(has_no_reparse_points(*made));
  EXPECT_FALSE(has_no_reparse_points(temp.path() / "linked" / "app.zabrio.varnock.engine"));
  EXPECT_FALSE(has_no_reparse_points(temp.path() / "nothing-here"));
  EXPECT_FALSE(has_no_reparse_points("relative"));
}

TEST(UpdateLane, LocalDataFolderFollowsLocalAppDataThenTheXdgRules) {
  struct Case {
    const char *localappdata, *xdg_data_home, *home;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"/w/Local", "/x/data", "/h", "/w/Local"},
      {nullptr, "/x/data", "/h", "/x/data"},
      {nullptr, "relative/data", "/h", "/h/.local/share"},  // a relative XDG value is ignored
      {nullptr, "", "/h", "/h/.local/share"},
      {nullptr, nullptr, "/h", "/h/.local/share"},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    ScopedEnv a("LOCALAPPDATA", value(c.localappdata)), x("XDG_DATA_HOME", value(c.xdg_data_home)), h("HOME", value(c.home));
    EXPECT_EQ(local_app_data_folder(), c.expected) << (c.xdg_data_home ? c.xdg_data_home : "-");
  }
}

// The safe-path rule: neither the item nor a folder above it may be changeable by another user.
// A folder writable by its group is the desktop default (umask 002, a private group per user): it
// is safe when the group is the user's own private group, and only then.
TEST(UpdateLane, FoldersAnotherUserCanChangeAreRefused) {
  varnock::testing::TempDir temp;
  namespace fs = std::filesystem;
  const UpdateLane lane = varnock::testing::test_lane();
  const bool root = ::geteuid() == 0;
  // The test's folders belong to its own user and primary group; the trust says whether that group
  // is private or shared with others.
  const PathTrust own_group{::geteuid(), ::getegid()};
  const PathTrust shared_group{::geteuid(), std::nullopt};
  // Only root can give a folder away; any other user sees its folder as another's through the trust.
  const PathTrust someone_else{root ? ::geteuid() : ::geteuid() + 1, ::getegid()};
  struct Case {
    const char* name;
    mode_t mode;
    const PathTrust& trust;
    bool give_away;
    bool accepted;
  } cases[] = {
      {"private", 0700, own_group, false, true},
      {"desktop default: writable by the user's private group", 0775, own_group, false, true},
      {"writable by a group others are in", 0775, shared_group, false, false},
      {"group-writable only, shared group", 0770, shared_group, false, false},
      {"writable by everyone", 0707, own_group, false, false},
      {"writable by everyone, private group", 0777, own_group, false, false},
      {"writable by everyone with the sticky bit (as /tmp)", 01777, shared_group, false, true},
      {"owned by another user", 0700, someone_else, root, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path above = temp.path() / std::to_string(++n);
    const fs::path local = above / "home" / ".local" / "share";
    fs::create_directories(local);
    for (const fs::path& p : {above, above / "home", above / "home" / ".local", local}) ::chmod(p.c_str(), 0700);
    ::chmod(above.c_str(), c.mode);
    if (c.give_away) {
      ASSERT_EQ(::chown(above.c_str(), 4321, 4321), 0);
    }
    auto unsafe = find_unsafe_path(local, c.trust);
    EXPECT_EQ(!unsafe, c.accepted) << c.name << ": " << (unsafe ? unsafe->text() : "");
    // A refusal names the folder at fault, wherever it lies on the path. Without root, "another
    // user" is the trust's: every item of the test's own is that user's, the first one met too.
    if (unsafe) {
      EXPECT_EQ(unsafe->item, &c.trust == &someone_else && !root ? local : above) << c.name;
    }
    // Set-up and the helper use the process's own trust; it is the table's where the test's group
    // is private (as on desktop systems, and for root).
    const PathTrust own = process_path_trust();
    if (own.user == c.trust.user && own.private_group == c.trust.private_group) {
      EXPECT_EQ(ensure_updater_dir(local, lane).ok(), c.accepted) << c.name;
    }
  }
  // A file others may write is refused too, a private one is not.
  const fs::path file = temp.path() / "1" / "f";
  { std::ofstream(file) << "x"; }
  ::chmod(file.c_str(), 0600);
  EXPECT_FALSE(find_unsafe_path(file, shared_group));
  ::chmod(file.c_str(), 0620);
  EXPECT_TRUE(find_unsafe_path(file, shared_group));
  EXPECT_FALSE(find_unsafe_path(file, own_group));
  ::chmod(file.c_str(), 0602);
  EXPECT_TRUE(find_unsafe_path(file, own_group));
}

TEST(UpdateLane, APrivateGroupIsThePrimaryGroupOfNoOtherAccountWithNoOtherMember) {
  const Account alice{"alice", 1000, 1000};
  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::vector<Account> accounts;
    std::optional<gid_t> expected;
  } cases[] = {
      {"a group of one's own", {}, {alice, {"bob", 1001, 1001}}, 1000},
      {"listing the user as its member", {"alice"}, {alice}, 1000},
      {"another member", {"alice", "bob"}, {alice}, std::nullopt},
      {"another account's primary group too", {}, {alice, {"carol", 1002, 1000}}, std::nullopt},
      {"an alias of the same user", {}, {alice, {"alice2", 1000, 1000}}, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(private_group_of(alice, c.members, c.accounts), c.expected) << c.name;
  EXPECT_EQ(process_path_trust().user, ::geteuid());
}

// The lists as the system keeps them: a group may be written on several lines with the same
// number, and a member of any line is in the group.
TEST(UpdateLane, APrivateGroupIsJudgedFromEveryLineOfTheGroupList) {
  const Account alice{"alice", 1000, 1000};
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "alice:x:1000:1000::/home/alice:/bin/sh\n"
      "bob:x:1001:1001::/home/bob:/bin/sh\n";
  struct Case {
    const char* name;
    std::string passwd;
    std::string group;
    std::optional<gid_t> expected;
  } cases[] = {
      {"one line, no other member", passwd, "root:x:0:\nalice:x:1000:\nbob:x:1001:\n", 1000},
      {"a second line with the same number names another member", passwd,
       "root:x:0:\nalice:x:1000:\nbob:x:1001:\nalice-share:x:1000:bob\n", std::nullopt},
      {"the first line names another member", passwd, "alice:x:1000:bob\n", std::nullopt},
      {"another account's primary group", passwd + "carol:x:1002:1000::/home/carol:/bin/sh\n",
       "alice:x:1000:\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string passwd_text = c.passwd, group_text = c.group;
    std::FILE* accounts = ::fmemopen(passwd_text.data(), passwd_text.size(), "r");
    std::FILE* groups = ::fmemopen(group_text.data(), group_text.size(), "r");
    ASSERT_TRUE(accounts && groups);
    const auto got = private_group_from_lists(
        alice, {},
        [&](struct passwd* e, char* b, std::size_t n, struct passwd** f) { return ::fgetpwent_r(accounts, e, b, n, f); },
        [&](struct group* e, char* b, std::size_t n, struct group** f) { return ::fgetgrent_r(groups, e, b, n, f); });
    EXPECT_EQ(got, c.expected) << c.name;
    std::fclose(accounts);
    std::fclose(groups);
  }
  // A list that cannot be read to its end proves nothing about who else is in the group.
  const auto unreadable = [](auto*, char*, std::size_t, auto** found) {
    *found = nullptr;
    return EIO;
  };
  const auto empty = [](auto*, char*, std::size_t, auto** found) {
    *found = nullptr;
    return ENOENT;
  };
  EXPECT_EQ(private_group_from_lists(alice, {}, empty, empty), 1000);
  EXPECT_EQ(private_group_from_lists(alice, {}, unreadable, empty), std::nullopt);
  EXPECT_EQ(private_group_from_lists(alice, {}, empty, unreadable), std::nullopt);
  // Members of the entry found by number count as well.
  EXPECT_EQ(private_group_from_lists(alice, {"bob"}, empty, empty), std::nullopt);
}

TEST(UpdateLane, AFolderThatTurnsUpdatesOffIsNamedWithItsReason) {
  varnock::testing::TempDir temp;
  namespace fs = std::filesystem;
  const fs::path local = temp.path() / "home" / ".local" / "share";
  fs::create_directories(local);
  ::chmod((temp.path() / "home").c_str(), 0707);
  std::string why;
  EXPECT_FALSE(ensure_updater_dir(local, varnock::testing::test_lane(), &why).ok());
  EXPECT_EQ(why, (temp.path() / "home").string() + " is writable by every user");
  ::chmod((temp.path() / "home").c_str(), 0700);
  fs::create_directories(local / "app.zabrio.varnock.engine");
  { std::ofstream(local / "app.zabrio.varnock.engine" / "Updater") << "x"; }
  EXPECT_FALSE(ensure_updater_dir(local, varnock::testing::test_lane(), &why).ok());
  EXPECT_EQ(why, (local / "app.zabrio.varnock.engine" / "Updater").string() + " is not a folder");
}

}  // namespace
}  // namespace varnock::updater
