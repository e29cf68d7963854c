// The sign-in entry as the desktop reads it: GIO launches the entry, and a script records the
// arguments it receives, so quoting is proven by the consumer rather than by our own parser.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <thread>

#include "install_fixture.h"
#include "platform/linux/xdg_autostart.h"

namespace varnock::updater::testing {
namespace {

class XdgEntry : public InstallFixture {
 protected:
  XdgEntry() { runs_programs_ = true; }
  // Launches the entry and answers the arguments the program got (after its own path).
  std::vector<std::string> launch(const fs::path& desktop_file, const fs::path& out) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktop_file.c_str());
    EXPECT_NE(info, nullptr);
    if (!info) return {};
    GError* error = nullptr;
    gboolean ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    EXPECT_TRUE(ok) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(info);
    for (int i = 0; i < 300 && !fs::exists(root / "done"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> args;
    std::string text = read_file(out), part;
    for (char c : text) {
      if (c == '\0') {
        args.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    return args;
  }
};

TEST_F(XdgEntry, AnyPathEveryLauncherReadsAlikeSurvivesTheEntry) {
  // Blanks and the characters the shell would act on reach the program whole; so do quotes and field
  // codes in an argument. (Which launchers read what: tests/e2e/desktop_entries.)
  const fs::path odd = root / "we ird ;|& (x) #~*?<>";
  const fs::path program = odd / "helper-1.exe";
  write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" + (root / "out").string() +
                          "\"\ntouch \"" + (root / "done").string() + "\"\n");
  fs::permissions(program, fs::perms::owner_all);
  const std::string staging = (odd / "unpack.1 \"q\" 'a' %p %% %U ü").string();

  platform::linux_impl::XdgAutostart entries;
  ASSERT_TRUE(entries.add("VarnockUpdate-app.zabrio.varnock.engine", {program.string(), "--varnock-update-recover", staging}).ok());
  const fs::path file = root / "config" / "autostart" / "VarnockUpdate-app.zabrio.varnock.engine.desktop";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(launch(file, root / "out"), (std::vector<std::string>{"--varnock-update-recover", staging}));

  ASSERT_TRUE(entries.remove("VarnockUpdate-app.zabrio.varnock.engine").ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(entries.remove("VarnockUpdate-app.zabrio.varnock.engine").ok());
}

// A path some launcher would read differently is refused with its reason, and nothing is written.
TEST_F(XdgEntry, APathLaunchersReadDifferentlyIsRefused) {
  const std::string dir = root.string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{dir + "/100%/helper"}, "holds \"%\""},
      {{dir + "/q\"/helper"}, "holds a double quote"},
      {{dir + "/it's/helper"}, "holds a single quote"},
      {{dir + "/$HOME/helper"}, "holds \"$\""},
      {{dir + "/`x`/helper"}, "holds a backtick"},
      {{dir + "/back\\slash/helper"}, "holds \"\\\""},
      {{dir + "/tab\t/helper"}, "holds a control character"},
      {{dir + "/\xff/helper"}, "is not UTF-8"},
      {{"helper"}, "is not absolute"},
      {{dir + "/helper", "--varnock-update-recover", dir + "/unpack.$1"}, "the argument " + dir + "/unpack.$1 holds \"$\""},
      {{dir + "/helper", "--varnock-update-recover", dir + "/unpack.\n1"}, "holds a control character"},
  };
  platform::linux_impl::XdgAutostart entries;
  for (const auto& [argv, why] : cases) {
    Status added = entries.add("VarnockUpdate-app.zabrio.varnock.engine", argv);
    ASSERT_FALSE(added.ok()) << argv.back();
    EXPECT_NE(added.error().find(why), std::string::npos) << added.error();
  }
  EXPECT_FALSE(fs::exists(root / "config" / "autostart" / "VarnockUpdate-app.zabrio.varnock.engine.desktop"));
}

TEST_F(XdgEntry, EntryNamesCannotPickAPath) {
  platform::linux_impl::XdgAutostart entries;
  EXPECT_FALSE(entries.add("../evil", {"/bin/true"}).ok());
  EXPECT_FALSE(entries.add("a/b", {"/bin/true"}).ok());
  EXPECT_FALSE(entries.remove("../evil").ok());
}

}  // namespace
}  // namespace varnock::updater::testing
