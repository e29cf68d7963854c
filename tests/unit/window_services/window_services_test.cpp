/*
 * Drives the window-services handler through a fake application that holds two windows, "main" and
 * "display-1", and checks the JSON reply to each request. Window commands go to the "/window"
 * route on behalf of a sending label. Each answers with that window's borderless and fullscreen
 * state. The save-asset route is run with every outside effect (archive look-up, save dialog, file
 * write) replaced by lambdas in the shared deps, which record their calls. Framework failures are
 * injected on the fake window one operation at a time, and the file-name helper is checked on its
 * own.
 */
#include "services/window_services.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_app.h"

namespace varnock::services {
namespace {

using platform::fake::FakeApp;
using platform::fake::FakeWindow;

class WindowServicesTest : public ::testing::Test {
 protected:
  // Both windows exist before any test body runs; a failed creation is reported, but construction
  // carries on.
  WindowServicesTest() : app(std::make_shared<FakeApp>()) {
    for (const char* label : {"main", "display-1"}) {
      auto w = app->create_window(platform::WindowSpec{.label = label});
      EXPECT_TRUE(w.ok());
    }
  }

  // Sends a body to the window route as if it came from window `label`. The window-command tests
  // leave deps default-constructed; only the save-asset test fills it in.
  Json window(const std::string& label, const Json& body) {
    return handle_window_services(app, label, "/window", body, deps);
  }

  std::shared_ptr<FakeApp> app;
  WindowServicesDeps deps;
};

// The success reply expected after any window command: the sending window's current borderless and
// fullscreen flags.
Json state(bool borderless, bool fullscreen) {
  return ok_reply(Json{{"borderless", borderless}, {"fullscreen", fullscreen}});
}

TEST_F(WindowServicesTest, CommandsActOnTheSendingWindowOnly) {
  // Each reply reflects the sender after the change. Toggling display-1's borderless twice brings
  // it back to false, while main, queried in between, stays at false/false.
  EXPECT_EQ(window("display-1", {{"command", "toggleFullscreen"}}), state(false, true));
  EXPECT_EQ(window("main", {{"command", "state"}}), state(false, false));
  EXPECT_EQ(window("display-1", {{"command", "toggleBorderless"}}), state(true, true));
  EXPECT_EQ(window("display-1", {{"command", "toggleBorderless"}}), state(false, true));
  EXPECT_EQ(window("display-1", {{"command", "toggleFullscreen"}}), state(false, false));
  // Borderless is reported as the opposite of being decorated, so main still being decorated shows
  // that no toggle reached it.
  EXPECT_TRUE(app->fake_window("main")->is_decorated().value());
}

TEST_F(WindowServicesTest, AppearanceFollowsTheSystemUnlessExactlyLightOrDark) {
  struct Case { Json body; std::optional<platform::Theme> theme; };
  const Case cases[] = {
      {{{"command", "appearance"}, {"value", "dark"}}, platform::Theme::Dark},
      {{{"command", "appearance"}, {"value", "light"}}, platform::Theme::Light},
      {{{"command", "appearance"}, {"value", "Dark"}}, std::nullopt},
      {{{"command", "appearance"}, {"value", "system"}}, std::nullopt},
      {{{"command", "appearance"}, {"value", 1}}, std::nullopt},
      {{{"command", "appearance"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    window("main", {{"command", "appearance"}, {"value", "dark"}});  // start away from the answer
    // Cases that expect no theme must see one set first; otherwise a reset to following the system
    // could not be told apart from nothing happening.
    if (!c.theme) {
      ASSERT_TRUE(app->fake_window("main")->theme());
    }
    // Appearance never touches borderless or fullscreen, so every case, valid value or not,
    // replies with the unchanged false/false state.
    EXPECT_EQ(window("main", c.body), state(false, false)) << c.body;
    // Only the exact lower-case strings select a theme; "Dark", "system", a number or a missing
    // value all clear it.
    EXPECT_EQ(app->fake_window("main")->theme(), c.theme) << c.body;
  }
}

TEST_F(WindowServicesTest, Refusals) {
  struct Case { std::string label; Json body; std::string error; };
  // An unknown sending label is refused with its own message. A missing or non-string command
  // appears as an empty name in the message, and command names are matched case-sensitively.
  const Case cases[] = {
      {"display-9", {{"command", "state"}}, "This window is gone."},
      {"main", nullptr, "Unknown window command ."},
      {"main", {{"command", 3}}, "Unknown window command ."},
      {"main", {{"command", "State"}}, "Unknown window command State."},
      {"main", {{"command", "close"}}, "Unknown window command close."},
  };
  for (const auto& c : cases) EXPECT_EQ(window(c.label, c.body), error_reply(c.error)) << c.body;
}

TEST_F(WindowServicesTest, FrameworkFailuresBecomeTheReply) {
  auto main = app->fake_window("main");
  // From here on, this operation of main fails, and its framework text becomes the error reply
  // unchanged.
  main->fail_op("set_fullscreen");
  EXPECT_EQ(window("main", {{"command", "toggleFullscreen"}}), error_reply("set_fullscreen failed"));
  main->fail_op("is_decorated");
  EXPECT_EQ(window("main", {{"command", "toggleBorderless"}}), error_reply("is_decorated failed"));
  // A failed state question after the change leaves that member false; the reply still succeeds.
  EXPECT_EQ(window("main", {{"command", "state"}}), state(false, false));
  main->fail_op("set_theme");
  // Appearance with no value still calls set_theme (to clear the theme), so the injected failure
  // surfaces.
  EXPECT_EQ(window("main", {{"command", "appearance"}}), error_reply("set_theme failed"));
}

// The save-asset road with fixtures for the embedded archive, the dialog and the disk.
TEST_F(WindowServicesTest, SaveAssetRoad) {
  struct Case {
    std::string name;
    Json body;
    std::optional<std::string> archive;
    SaveDialogOutcome dialog;
    std::optional<std::string> write_error;
    Json reply;
    bool written;
  };
  // The written bytes must equal these exactly, which shows the archive reaches the disk as found.
  const std::string zip = "PK\x03\x04 plugin bytes";
  const std::filesystem::path chosen = "/home/organizer/Downloads/club-plugin.zip";
  // Only this exact asset name is accepted; the leading-slash, other-case, missing and non-JSON
  // cases are all refused with the same message.
  const Json asset{{"asset", "OstrelClubOperationsPlugin.zip"}};
  const Case cases[] = {
      {"saved", asset, zip, chosen, std::nullopt,
       ok_reply({{"name", "club-plugin.zip"}, {"saved", true}}), true},
      {"cancelled", asset, zip, SaveCancelled{}, std::nullopt, ok_reply({{"saved", false}}), false},
      {"dialog fails", asset, zip, SaveFailed{"The save dialog failed: no display"}, std::nullopt,
       error_reply("The save dialog failed: no display"), false},
      {"write fails", asset, zip, chosen, "Permission denied (os error 13)",
       error_reply("Varnock could not save the plugin: Permission denied (os error 13)"), true},
      {"not bundled", asset, std::nullopt, chosen, std::nullopt,
       error_reply("Varnock could not find the bundled WordPress plugin."), false},
      {"leading slash", {{"asset", "/OstrelClubOperationsPlugin.zip"}}, zip, chosen, std::nullopt,
       error_reply("Varnock cannot save that file."), false},
      {"other case", {{"asset", "ostrelclubOperationsPlugin.zip"}}, zip, chosen, std::nullopt,
       error_reply("Varnock cannot save that file."), false},
      {"missing", Json::object(), zip, chosen, std::nullopt, error_reply("Varnock cannot save that file."), false},
      {"not json", nullptr, zip, chosen, std::nullopt, error_reply("Varnock cannot save that file."), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> looked_up;
    std::vector<std::pair<void*, std::string>> dialogs;
    std::vector<std::pair<std::filesystem::path, std::string>> writes;
    // Taken once so the dialog-owner check can compare against main's native handle.
    void* main_handle = app->window("main")->native_handle();
    // Records each archive key asked for and answers with the case's archive, or with nothing in
    // the not-bundled case.
    deps.page_file = [&](std::string_view key) {
      looked_up.emplace_back(key);
      return c.archive;
    };
    deps.main_window = [&] { return main_handle; };
    deps.save_dialog = [&](void* owner, const std::string& name) {
      dialogs.emplace_back(owner, name);
      return c.dialog;
    };
    deps.write_file = [&](const std::filesystem::path& p, std::string_view bytes) -> Status {
      writes.emplace_back(p, std::string(bytes));
      if (c.write_error) return fail(*c.write_error);
      return {};
    };
    // Sent from a display window: the dialog still belongs to "main".
    EXPECT_EQ(handle_window_services(app, "display-1", "/save-asset", c.body, deps), c.reply);
    // Whenever a dialog opened, the archive was looked up under the asset name with a leading
    // slash, and the dialog was owned by main and suggested its own fixed file name.
    if (!dialogs.empty()) {
      EXPECT_EQ(looked_up, std::vector<std::string>{"/OstrelClubOperationsPlugin.zip"});
      EXPECT_EQ(dialogs[0], std::make_pair(main_handle, std::string("ostrel-club-operations.zip")));
    }
    // A write happens only after a path was chosen and the archive found. In the write-fails case
    // the attempt is made and its error text is appended to the reply message.
    EXPECT_EQ(writes.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(writes[0], std::make_pair(chosen, zip));
    }
  }
}

TEST(SavedFileName, LastComponentAsText) {
  // The reply's name field comes from this helper: the last path component, or empty when the path
  // ends in a separator.
  EXPECT_EQ(saved_file_name("/tmp/a/b.zip"), "b.zip");
  EXPECT_EQ(saved_file_name("/tmp/a/"), "");
  EXPECT_EQ(saved_file_name("/tmp/\xe5\xa4\xa7.zip"), "\xe5\xa4\xa7.zip");
  // Valid multi-byte text passes through, while a byte that is not valid UTF-8 is replaced by a
  // three-byte sequence instead of causing a failure.
  EXPECT_EQ(saved_file_name("/tmp/bad\xff.zip"), "bad\xef\xbf\xbd.zip");
}

}  // namespace
}  // namespace varnock::services
