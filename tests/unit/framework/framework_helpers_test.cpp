/*
 * Unit tests for the Linux platform helpers. They cover shortcut text turned into GDK
 * accelerators, menu labels turned into GTK mnemonic labels, the website data folder derived from
 * XDG_DATA_HOME or HOME, and app URIs reduced to a served path. They also check the document-start
 * scripts, first for the schemes they name and then, run under Node, for the addresses they act
 * on. Each test walks a table of inputs and tags every failure with the input that caused it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"

#include "platform/linux/gtk_app.h"
#include "platform/linux/website_data_folder.h"
#include "platform/linux/gtk_menu.h"
#include "platform/linux/page_bridge_script.h"

namespace varnock::platform::linux_impl {
namespace {

// One row per shortcut text; mods is checked only when key is set.
struct ShortcutCase {
  const char* text;
  const char* key;  // GDK key name; null: refused
  GdkModifierType mods;
};

TEST(MenuShortcut, ConvertsTheShortcutGrammarToAccelerators) {
  const auto ctrl = GDK_CONTROL_MASK, shift = GDK_SHIFT_MASK, alt = GDK_MOD1_MASK;
  const ShortcutCase cases[] = {
      {"CmdOrCtrl+Shift+K", "k", GdkModifierType(ctrl | shift)},
      {"cmdorctrl+s", "s", ctrl},
      {"CommandOrControl+Alt+F4", "F4", GdkModifierType(ctrl | alt)},
      {"Ctrl+Plus", "plus", ctrl},
      {"Ctrl++", "plus", ctrl},
      {"Shift+Enter", "Return", shift},
      {"F11", "F11", GdkModifierType(0)},
      {"Option+PageDown", "Page_Down", alt},
      {"Ctrl+KeyZ", "z", ctrl},
      {"Ctrl+Digit1", "1", ctrl},
      {"Ctrl+ArrowUp", "Up", ctrl},
      {"Super+K", nullptr, GdkModifierType(0)},
      {"Meta+K", nullptr, GdkModifierType(0)},
      {"Cmd+K", nullptr, GdkModifierType(0)},
      {"Hyper+K", nullptr, GdkModifierType(0)},
      {"Ctrl+", nullptr, GdkModifierType(0)},
      {"Ctrl+F25", nullptr, GdkModifierType(0)},
      {"Ctrl+NoSuchKey", nullptr, GdkModifierType(0)},
  };
  for (const auto& c : cases) {
    auto acc = parse_shortcut(c.text);
    // A refused text only needs a failed result; the wording of the error is checked separately
    // for Super.
    if (!c.key) {
      EXPECT_FALSE(acc.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(acc.ok()) << c.text << ": " << acc.error();
    // Expected keys go through gdk_keyval_from_name, so "Ctrl+Plus" and "Ctrl++" must both land on
    // the keyval named plus.
    EXPECT_EQ(acc->key, gdk_keyval_from_name(c.key)) << c.text;
    EXPECT_EQ(acc->mods, c.mods) << c.text;
  }
}

TEST(MenuShortcut, SuperIsRefusedWithAReason) {
  auto acc = parse_shortcut("Super+K");
  ASSERT_FALSE(acc.ok());
  EXPECT_NE(acc.error().find("Super"), std::string::npos);
}

TEST(MenuLabel, AmpersandMarksTheMnemonic) {
  const std::pair<const char*, const char*> cases[] = {
      {"&File", "_File"}, {"Save &As", "Save _As"}, {"Fish && Chips", "Fish & Chips"},
      {"snake_case", "snake__case"}, {"Plain", "Plain"}, {"", ""},
  };
  // A single & marks the next letter as the mnemonic (an underscore in GTK) and && gives a literal
  // &. An existing underscore is doubled so GTK shows it rather than reading it as a mnemonic, and
  // an empty label stays empty.
  for (const auto& [in, out] : cases) EXPECT_EQ(mnemonic_label(in), out) << in;
}

TEST(WebsiteDataFolder, UnderTheUsersDataFolderNamedByTheIdentifier) {
  const char* id = "app.zabrio.varnock.engine";
  EXPECT_EQ(website_data_folder(id, "/x/data", "/home/u"), "/x/data/app.zabrio.varnock.engine");
  // A trailing slash on the data home is dropped rather than doubled.
  EXPECT_EQ(website_data_folder(id, "/x/data/", "/home/u"), "/x/data/app.zabrio.varnock.engine");
  // With no data home the folder falls back to HOME/.local/share.
  EXPECT_EQ(website_data_folder(id, nullptr, "/home/u"), "/home/u/.local/share/app.zabrio.varnock.engine");
  // A relative XDG_DATA_HOME is invalid by the base-directory rules.
  EXPECT_EQ(website_data_folder(id, "rel", "/home/u"), "/home/u/.local/share/app.zabrio.varnock.engine");
  // With neither value there is no folder, which is reported as an empty string.
  EXPECT_EQ(website_data_folder(id, nullptr, nullptr), "");
}

TEST(AppPath, OnlyTheApplicationOriginIsServed) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"varnock-app://localhost/", "/"},
      {"varnock-app://localhost", ""},
      {"varnock-app://localhost/index.html?x=1#top", "/index.html"},
      {"varnock-app://localhost/a%20b/", "/a%20b/"},
      {"varnock-app://localhost#frag", ""},
      {"varnock-app://localhostx/index.html", std::nullopt},
      {"varnock-app://other/index.html", std::nullopt},
      {"ravaradidira://localhost/index.html", std::nullopt},
  };
  // Only scheme varnock-app with host exactly localhost yields a path, so localhostx is not a
  // match. Query and fragment are cut off but percent escapes stay, and a bare origin gives an
  // empty path rather than "/".
  for (const auto& [uri, path] : cases) EXPECT_EQ(app_path_of(uri, "varnock-app", "localhost"), path) << uri;
}

TEST(BridgeScript, NamesOnlyCleanSchemes) {
  std::string script = bridge_script({"varnock-app", "ravaradidira", "bad'); alert(1); ('"});
  // Quotes, parentheses, semicolons and spaces are stripped from each scheme, so the third name
  // shrinks to badalert1. The names are written as a JavaScript Set of scheme prefixes, each
  // ending in a colon.
  EXPECT_NE(script.find("new Set(['varnock-app:', 'ravaradidira:', 'badalert1:'])"), std::string::npos);
  EXPECT_EQ(script.find("alert(1)"), std::string::npos);
  EXPECT_NE(script.find("__VARNOCK_INVOKE__"), std::string::npos);
}

// The document-start scripts run only where the document's address says so. Each case runs the
// wrapped script under Node with the address a webview would give the document.
TEST(ForAppDocuments, RunsOnlyAtTheApplicationsOrigin) {
  // The test is skipped rather than failed where Node is missing.
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  struct Case {
    const char* href;
    bool ran;              // the bridge
    bool ran_with_blank;   // the shell description
  } cases[] = {
      {"varnock-app://localhost/index.html", true, true},
      {"varnock-app://localhost/other.html?x#/y", true, true},
      {"about:blank", false, true},
      {"varnock-app://localhost:8080/index.html", false, false},
      {"varnock-app://evil.example/index.html", false, false},
      {"http://varnock-app.localhost/index.html", false, false},
      {"http://varnock-app.localhost:8123/", false, false},
      {"http://localhost/", false, false},
      {"about:srcdoc", false, false},
      {"file:///tmp/index.html", false, false},
  };
  std::string path = (std::filesystem::temp_directory_path() / "varnock-for-app-documents-XXXXXX").string();
  // mkstemp fills in the XXXXXX in place, which is why the writable buffer of path is passed. Only
  // the name is needed, so the descriptor is closed at once.
  int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const auto& c : cases) {
    for (bool blank : {false, true}) {
      SCOPED_TRACE(std::string(c.href) + (blank ? " (description)" : " (bridge)"));
      {
        // The stream lives in its own block so the file is flushed and closed before Node reads
        // it.
        std::ofstream js(path, std::ios::trunc);
        // Node has no location of its own, so one is built from the case's address. The wrapped
        // body sets exit code 7 only if the wrapper lets it run.
        js << "globalThis.location = new URL(" << Json(c.href).dump() << ");\n"
           << for_app_documents("process.exitCode = 7;", "varnock-app", "localhost", blank) << "\n";
      }
      const int status = std::system(("node " + std::string(path)).c_str());
      ASSERT_TRUE(WIFEXITED(status));
      // blank picks which column applies. For example, about:blank must run the shell description
      // (true) but not the bridge (false).
      EXPECT_EQ(WEXITSTATUS(status) == 7, blank ? c.ran_with_blank : c.ran);
    }
  }
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace varnock::platform::linux_impl
