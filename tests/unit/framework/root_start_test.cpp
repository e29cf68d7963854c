// A run as root over another account's folders (`sudo -E varnock`, a root shell that kept HOME) is
// refused before it writes: the first place the start would write in whose nearest existing folder
// is another account's names that account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/root_start.h"
#include "support/temp_dir.h"

namespace varnock::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

TEST(RootStart, ARunAsRootInAnotherAccountsFoldersIsRefusedWithThatAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders are another account's";
  const fs::path base = varnock::testing::make_temp_folder("varnock-root-start");
  ASSERT_FALSE(base.empty());
  ::chmod(base.c_str(), 0755);
  // The user's home as a desktop lays it out, root's own home, and a folder of root's that holds a
  // data folder of the user's.
  const fs::path home = base / "home", own = base / "root", shared = base / "shared";
  const std::string id = "app.zabrio.varnock.engine";
  for (const auto& p : {home / ".local/share", home / ".config", own / ".local/share", shared / id})
    fs::create_directories(p);
  for (const auto& p : {home, home / ".local", home / ".local/share", home / ".config", shared / id})
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);

  using Env = std::map<std::string, std::string>;
  const struct Case {
    const char* name;
    Env env;
    uid_t euid;
    std::optional<fs::path> named;  // the folder the refusal names; none: the start goes on
  } cases[] = {
      {"sudo -E: the user's HOME and XDG folders",
       {{"HOME", home}, {"XDG_DATA_HOME", home / ".local/share"}, {"XDG_CONFIG_HOME", home / ".config"}}, 0, home},
      {"a root shell that kept HOME", {{"HOME", home}}, 0, home},
      {"root's HOME, the user's XDG_DATA_HOME", {{"HOME", own}, {"XDG_DATA_HOME", home / ".local/share"}}, 0,
       home / ".local/share"},
      {"root's HOME, a cache folder still to be made in the user's home",
       {{"HOME", own}, {"XDG_CACHE_HOME", home / ".cache/deeper"}}, 0, home},
      {"root's HOME, the user's LOCALAPPDATA", {{"HOME", own}, {"LOCALAPPDATA", home / ".local/share"}}, 0,
       home / ".local/share"},
      {"root's XDG_DATA_HOME holding the user's data folder", {{"HOME", own}, {"XDG_DATA_HOME", shared}}, 0,
       shared / id},
      {"root's own home", {{"HOME", own}}, 0, std::nullopt},
      {"root's own home, a relative XDG_DATA_HOME (ignored)", {{"HOME", own}, {"XDG_DATA_HOME", "home"}}, 0,
       std::nullopt},
      {"no HOME at all", {}, 0, std::nullopt},
      {"the user's own start", {{"HOME", home}}, 65534, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = foreign_folder_for_root(id, c.euid, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (!c.named) {
      EXPECT_FALSE(found) << found->path;
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, c.named->string());
    EXPECT_EQ(root_start_line(*found), "Varnock does not start as root in another account's folders: " +
                                           c.named->string() + " belongs to nobody; start Varnock as nobody, without sudo.");
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace varnock::platform::linux_impl
