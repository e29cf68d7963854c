// A start runs only in folders of the account it runs as: the first place the start would write in
// that has, on its way, a folder of another account than the one starting and root names that
// account, and the line says whom to start as or, in the account's own home, who can remove it.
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

TEST(RootStart, AStartInAnotherAccountsFoldersIsRefusedWithThatAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders are other accounts'";
  const fs::path base = varnock::testing::make_temp_folder("varnock-root-start");
  ASSERT_FALSE(base.empty());
  ::chmod(base.c_str(), 0755);
  // nobody's home as a desktop lays it out, root's own home, a folder of root's that holds a data
  // folder of nobody's, and daemon's home with nobody's data folder in it beside root's leftovers.
  constexpr uid_t kNobody = 65534, kDaemon = 1;
  const fs::path home = base / "home", own = base / "root", shared = base / "shared", theirs = base / "daemon";
  // nobody's home in a folder daemon made for its members' homes.
  const fs::path club = base / "club", member = club / "member";
  const std::string id = "app.zabrio.varnock.engine";
  for (const auto& p : {home / ".local/share", home / ".config", own / ".local/share", shared / id,
                        theirs / ".local/share" / id, theirs / ".cache", member / ".local/share"})
    fs::create_directories(p);
  for (const auto& p : {home, home / ".local", home / ".local/share", home / ".config", shared / id,
                        theirs / ".local/share" / id, member, member / ".local", member / ".local/share"})
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(club.c_str(), kDaemon, 1), 0);
  for (const auto& p : {theirs, theirs / ".local", theirs / ".local/share"}) ASSERT_EQ(::chown(p.c_str(), kDaemon, 1), 0);

  const std::string as_root = "Varnock does not start as root in another account's folders: ";
  const std::string as_daemon = "Varnock does not start as daemon in another account's folders: ";
  using Env = std::map<std::string, std::string>;
  const struct Case {
    const char* name;
    Env env;
    uid_t euid;
    std::optional<std::string> line;  // none: the start goes on
  } cases[] = {
      {"sudo -E: the user's HOME and XDG folders",
       {{"HOME", home}, {"XDG_DATA_HOME", home / ".local/share"}, {"XDG_CONFIG_HOME", home / ".config"}}, 0,
       as_root + home.string() + " belongs to nobody; start Varnock as nobody, without sudo."},
      {"a root shell that kept HOME", {{"HOME", home}}, 0,
       as_root + home.string() + " belongs to nobody; start Varnock as nobody, without sudo."},
      {"root's HOME, the user's XDG_DATA_HOME", {{"HOME", own}, {"XDG_DATA_HOME", home / ".local/share"}}, 0,
       as_root + (home / ".local/share").string() + " belongs to nobody; start Varnock as nobody, without sudo."},
      {"root's HOME, a cache folder still to be made in the user's home",
       {{"HOME", own}, {"XDG_CACHE_HOME", home / ".cache/deeper"}}, 0,
       as_root + home.string() + " belongs to nobody; start Varnock as nobody, without sudo."},
      {"root's XDG_DATA_HOME holding the user's data folder", {{"HOME", own}, {"XDG_DATA_HOME", shared}}, 0,
       as_root + (shared / id).string() + " belongs to nobody; start Varnock as nobody, without sudo."},
      {"another ordinary account with the user's HOME (sudo -u daemon -E)", {{"HOME", home}}, kDaemon,
       as_daemon + home.string() + " belongs to nobody; start Varnock as nobody."},
      {"another ordinary account's own HOME, the user's LOCALAPPDATA",
       {{"HOME", theirs}, {"LOCALAPPDATA", home / ".local/share"}}, kDaemon,
       as_daemon + (home / ".local/share").string() + " belongs to nobody; start Varnock as nobody."},
      {"a data folder another account put in the user's own home", {{"HOME", theirs}}, kDaemon,
       as_daemon + (theirs / ".local/share" / id).string() +
           " belongs to nobody. Its owner nobody can remove it, or whoever has sudo, with: sudo rm -r " +
           (theirs / ".local/share" / id).string()},
      {"root's own home", {{"HOME", own}}, 0, std::nullopt},
      {"root's own home, a relative XDG_DATA_HOME (ignored)", {{"HOME", own}, {"XDG_DATA_HOME", "home"}}, 0,
       std::nullopt},
      {"no HOME at all", {}, 0, std::nullopt},
      {"the user's own start", {{"HOME", home}}, kNobody, std::nullopt},
      {"the user's own home in a folder another account made", {{"HOME", member}}, kNobody, std::nullopt},
      {"another account's run there still names the home's owner", {{"HOME", member}}, kDaemon,
       as_daemon + member.string() + " belongs to nobody; start Varnock as nobody."},
      {"the account's own HOME, root's folders for data and cache (given back later)",
       {{"HOME", theirs}, {"XDG_DATA_HOME", own}, {"XDG_CACHE_HOME", own}}, kDaemon, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = foreign_folder(id, c.euid, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (!c.line) {
      EXPECT_FALSE(found) << found->path;
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(foreign_folder_line(*found, c.euid, c.euid == 0), *c.line);
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace varnock::platform::linux_impl
