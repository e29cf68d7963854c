// The compiled-in configuration record and its policy.
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "support/fixture_page.h"

namespace varnock::config {
namespace {

// Each test calls build_configuration on the fixture page source afresh. The identity values are
// compared literally, while the description only has to be non-empty.
TEST(Configuration, IdentityValues) {
  ShellConfiguration c = build_configuration(testing::fixture_page_source());
  EXPECT_EQ(c.identity.product_name, "Varnock");
  EXPECT_EQ(c.identity.version, (SemVer{0, 1, 48}));
  EXPECT_EQ(c.identity.identifier, "app.zabrio.varnock.engine");
  EXPECT_EQ(c.identity.executable_name, "varnock");
  EXPECT_EQ(c.identity.authors, "Zabrio");
  EXPECT_EQ(c.identity.package_name, "varnock-engine-ui");
  EXPECT_FALSE(c.identity.description.empty());
  // npos means there is no line break anywhere in the description, not only none at its end.
  EXPECT_EQ(c.identity.description.find('\n'), std::string::npos);
}

TEST(Configuration, OnlyTheMainWindow) {
  ShellConfiguration c = build_configuration(testing::fixture_page_source());
  // ASSERT rather than EXPECT, because when the vector is empty, windows[0] below would index past
  // its end.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSettings& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(app_page_url(w.page), "varnock-app://localhost/index.html");
  EXPECT_EQ(w.title, "Varnock");
  // The window is described but not created at startup. The checks that follow pin every flag, so
  // any changed default fails here.
  EXPECT_FALSE(w.create_at_startup);
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 820);
  EXPECT_TRUE(w.center);
  // Both values must convert to false, so no explicit position competes with centring.
  EXPECT_FALSE(w.x || w.y);
  EXPECT_EQ(w.min_width, 1080);
  EXPECT_EQ(w.min_height, 700);
  // Likewise, no maximum width or height is set.
  EXPECT_FALSE(w.max_width || w.max_height);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.decorations && w.shadow && w.visible && w.focus_at_creation && w.focusable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent);
  EXPECT_FALSE(w.always_on_top || w.always_on_bottom || w.on_all_workspaces);
  EXPECT_FALSE(w.hidden_from_capture || w.skip_taskbar);
  // The theme is an optional that is left empty, so no theme is forced on the window.
  EXPECT_FALSE(w.theme.has_value());
  EXPECT_TRUE(w.file_drop);
  EXPECT_FALSE(w.zoom_hotkeys || w.browser_extensions || w.incognito || w.devtools);
  EXPECT_TRUE(w.scripts && w.link_previews && w.autofill);
}

TEST(Configuration, BundleIconAndPageTable) {
  const PageSource& page = testing::fixture_page_source();
  ShellConfiguration c = build_configuration(page);
  // The icon paths are compared as a whole std::array, so their order matters as well as their
  // content.
  EXPECT_EQ(c.bundle.icon_paths, (std::array<std::string, 5>{"icons/32x32.png", "icons/128x128.png",
                                                               "icons/128x128@2x.png", "icons/icon.png",
                                                               "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.page_build_folder, "tests/fixtures/page");
  ASSERT_TRUE(c.default_window_icon_png.has_value());
  // The default window icon must begin with the eight-byte PNG file signature.
  EXPECT_EQ(c.default_window_icon_png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Equal data() pointers show that the configuration's file table refers to the same array as the
  // page source, not to a copy of it.
  EXPECT_EQ(c.page_files.files.data(), page.files.data());
  EXPECT_FALSE(c.command_grants.empty());
}

TEST(Configuration, IconThatIsNotAPngIsLeftOut) {
  // There are two non-PNG inputs, an empty view and bytes with a GIF header. Each must leave the
  // default icon unset.
  for (std::string_view icon : {std::string_view(), std::string_view("GIF89a....")}) {
    PageSource source = testing::fixture_page_source();
    source.window_icon_png = icon;
    EXPECT_FALSE(build_configuration(source).default_window_icon_png.has_value());
  }
}

TEST(Configuration, SecuritySwitches) {
  SecuritySettings s = build_configuration(testing::fixture_page_source()).security;
  EXPECT_TRUE(s.freeze_object_prototype);
  EXPECT_TRUE(s.amend_served_policy);
  // All four switches must be off, since any single true value fails this one check.
  EXPECT_FALSE(s.dev_policy || s.serve_user_files || s.isolate_command_bridge || s.expose_framework_global);
  EXPECT_TRUE(s.user_file_scope.empty());
  // The script is pinned to its exact text.
  EXPECT_EQ(kFreezePrototypeScript, "Object.freeze(Object.prototype);");
}

TEST(SecurityPolicy, TenDirectivesForTheBackendOrigin) {
  // The whole string is compared, so the order of the ten directives, the "; " separators and the
  // lack of a final semicolon are all pinned. The backend origin appears only in img-src and
  // connect-src.
  EXPECT_EQ(build_content_security_policy("https://abc.backend.example"),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: https://abc.backend.example; "
            "connect-src 'self' ravaradidira://localhost https://abc.backend.example; worker-src 'self'; "
            "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
}

TEST(SecurityPolicy, NoBackendFolderIsAScriptSource) {
  std::string policy = build_content_security_policy("https://abc.backend.example");
  EXPECT_EQ(policy.find("embed-assets"), std::string::npos);
  // The first "unsafe-eval'" must sit exactly five characters ("wasm-") after the start of
  // "wasm-unsafe-eval'". A plain 'unsafe-eval' placed earlier in the string would move the first
  // position and fail this check.
  EXPECT_EQ(policy.find("unsafe-eval'"), policy.find("wasm-unsafe-eval'") + 5);
}

TEST(SecurityPolicy, AmendAddsHashesToScriptSrcOnly) {
  // The hash lists are passed as spans over these arrays. In the results, the global hashes come
  // before the document's own.
  const std::string_view global[] = {"'sha256-A'", "'sha256-B'"};
  const std::string_view own[] = {"'sha256-C'"};
  struct Case {
    std::string policy;
    std::span<const std::string_view> global, own;
    std::string expected;
  };
  // Traced through the first case: A and B, then C, are appended after the existing script-src
  // words, and default-src is left unchanged.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self' x", global, own,
       "default-src 'self'; script-src 'self' x 'sha256-A' 'sha256-B' 'sha256-C'"},
      // "'self'" is added when missing, and only when something is added
      {"script-src x; style-src y", global, {}, "script-src x 'self' 'sha256-A' 'sha256-B'; style-src y"},
      {"script-src x; style-src y", {}, {}, "script-src x; style-src y"},
      // blanks and an end semicolon are tidied; no script-src means nothing to amend
      {"  img-src   a  b ;object-src 'none';", global, {}, "img-src a b; object-src 'none'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // SCOPED_TRACE labels each failure with the input policy.
    EXPECT_EQ(amend_policy(c.policy, c.global, c.own), c.expected);
  }
}

TEST(SemVerParse, OnlyPlainThreePartVersions) {
  EXPECT_EQ(parse_semver("0.1.48"), (SemVer{0, 1, 48}));
  EXPECT_EQ(parse_semver("10.20.30"), (SemVer{10, 20, 30}));
  // The rejected inputs cover: too few or too many parts, a non-digit, a prefix, a trailing space,
  // a leading zero, an empty part, a sign, and an eleven-digit part.
  for (const char* bad : {"", "0.1", "0.1.48.0", "0.1.x", "v0.1.48", "0.01.48", "0.1.48 ", "1..2", "-1.0.0",
                          "99999999999.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semver(bad).has_value());
  }
}

}  // namespace
}  // namespace varnock::config
