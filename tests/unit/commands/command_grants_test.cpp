/*
 * Tests the grants that decide which webview calls may run a command. A call passes only when its
 * command is one of five named ones, its window label is "main" or starts with "display-", and its
 * document URL has the given scheme and host exactly. `check_command` returns no value to grant
 * and a refusal text to refuse. `command_grants()` gives the resolved list,
 * `command_permission_manifest()` the identifiers it comes from, and `command_check` binds a
 * scheme and host into a callable check.
 */
#include "config/command_grants.h"

#include <gtest/gtest.h>

namespace varnock::config {
namespace {

// Sets the webview label to the window label, so a refusal here can only come from the window,
// command or URL.
platform::CommandCall call(std::string name, std::string window, std::string url = "varnock-app://localhost/index.html") {
  platform::CommandCall c;
  c.name = std::move(name);
  c.window_label = window;
  c.webview_label = window;
  c.document_url = std::move(url);
  return c;
}

TEST(CommandGrants, WindowKindByCommand) {
  const std::vector<std::string> commands{"ostrel_session", "save_csv", "shell_menu", "window.start_drag",
                                          "window.toggle_maximize"};
  struct Window {
    std::string label;
    bool granted;
  };
  // Only exact "main" and any label starting "display-" pass; the check neither ignores case nor
  // trims, so "Main" and "main " are refused. Even the bare "display-" passes.
  const Window windows[] = {
      {"main", true},        {"display-1", true},  {"display-42", true}, {"display-", true},
      {"display-1x", true},  // the pattern is a prefix; display windows are named by the shell
      {"Main", false},       {"MAIN", false},      {"main ", false},     {" main", false},
      {"main2", false},      {"display", false},   {"Display-1", false}, {"", false},
      {"mainx", false},      {"xdisplay-1", false},
  };
  for (const auto& w : windows) {
    for (const auto& command : commands) {
      auto refusal = check_command(command_grants(), call(command, w.label), "varnock-app", "localhost");
      EXPECT_EQ(!refusal.has_value(), w.granted) << w.label << " " << command;
      if (refusal) {
        // Every refusal uses this one text, whatever the failing part.
        EXPECT_EQ(*refusal, "Command " + command + " not allowed by ACL");
      }
    }
  }
}

TEST(CommandGrants, OnlyTheFiveCommandsExactly) {
  // Near misses of granted names: other case, trailing space, a longer or shorter name, and the
  // empty name.
  const char* refused[] = {"window.close", "window.set_position", "event.listen", "path.resolve",
                           "SAVE_CSV", "save_csv ", "shell", "", "Save_csv", "window.start_drag2"};
  for (const char* name : refused) {
    auto refusal = check_command(command_grants(), call(name, "main"), "varnock-app", "localhost");
    ASSERT_TRUE(refusal.has_value()) << name;
    EXPECT_EQ(*refusal, std::string("Command ") + name + " not allowed by ACL");
  }
  // The five granted commands are exactly those in `WindowKindByCommand`.
  EXPECT_EQ(command_grants().size(), 5u);
}

TEST(CommandGrants, OnlyDocumentsTheShellServes) {
  struct Case {
    std::string url;
    bool granted;
  };
  // Only "varnock-app" with host exactly "localhost" and a path passes. A longer host, a port,
  // user info, a missing slash, another scheme, or the pair appearing later in the URL are all
  // refused.
  const Case cases[] = {
      {"varnock-app://localhost/", true},
      {"varnock-app://localhost/index.html?x#y", true},
      {"varnock-app://localhost.evil/", false},
      {"varnock-app://localhost:8080/", false},
      {"varnock-app://user@localhost/", false},
      {"varnock-app://evil/localhost/", false},
      {"varnock-app://localhost", false},
      {"https://localhost/", false},
      {"https://example.invalid/varnock-app://localhost/", false},
      {"about:blank", false},
      {"", false},
      {"ravaradidira://localhost/", false},
  };
  for (const auto& c : cases) {
    const bool granted = !check_command(command_grants(), call("save_csv", "main", c.url), "varnock-app", "localhost");
    EXPECT_EQ(granted, c.granted) << c.url;
  }
}

TEST(CommandGrants, ManifestAndResolvedShape) {
  const auto& manifest = command_permission_manifest();
  // Six manifest entries resolve to five grants.
  ASSERT_EQ(manifest.size(), 6u);
  EXPECT_EQ(manifest[0].identifier, "allow-ostrel-session");
  EXPECT_EQ(manifest[0].allowed_commands, std::vector<std::string>{"ostrel_session"});
  EXPECT_EQ(manifest[5].identifier, "deny-shell-menu");
  EXPECT_EQ(manifest[5].denied_commands, std::vector<std::string>{"shell_menu"});
  for (const auto& g : command_grants()) {
    // All five grants share these two window patterns and no webview pattern.
    EXPECT_EQ(g.window_patterns, (std::vector<std::string>{"display-*", "main"}));
    EXPECT_TRUE(g.webview_patterns.empty());
    EXPECT_EQ(g.origin, DocumentOrigin::Local);
  }
}

TEST(CommandGrants, FrameworkCheckUsesTheAppOrigin) {
  // With no arguments, the check accepts the scheme and host that `call` uses by default.
  auto check = command_check();
  EXPECT_FALSE(check(call("shell_menu", "display-3")).has_value());
  EXPECT_TRUE(check(call("shell_menu", "display-3", "https://localhost/")).has_value());
  // A check bound to another scheme and host accepts that pair instead.
  auto other = command_check("other-app", "host");
  EXPECT_FALSE(other(call("shell_menu", "main", "other-app://host/x")).has_value());
}

}  // namespace
}  // namespace varnock::config
