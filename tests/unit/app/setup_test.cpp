/*
 * Tests setup_app against a FakeApp: which window it opens and with what spec, which configuration
 * entry counts as the main window, the error texts it returns, when the self-updater stays off,
 * and how main_window tracks the open window. SetupTest unsets LOCALAPPDATA before each test and
 * puts back any earlier value afterwards, so a test gets an updater condition only by setting the
 * variable itself. Each test starts from the product configuration and edits a copy.
 */
#include "app/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/shell_info.h"
#include "platform/fake/fake_app.h"

namespace varnock::app {
namespace {

using platform::fake::FakeApp;

// Built from the embedded page source, so these tests see the same window entries and identity
// that setup_app reads from it.
config::ShellConfiguration product_configuration() {
  return config::build_configuration(config::embedded_page_source());
}

class SetupTest : public ::testing::Test {
 protected:
  // The old value is kept in saved_ before unsetting, so TearDown can restore it.
  void SetUp() override {
    if (const char* v = getenv("LOCALAPPDATA")) saved_ = v;
    unsetenv("LOCALAPPDATA");
  }
  void TearDown() override {
    if (saved_) setenv("LOCALAPPDATA", saved_->c_str(), 1);
  }
  // A new fake per test, so windows and failure switches from one test never reach another.
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::optional<std::string> saved_;
};

TEST_F(SetupTest, OpensTheMainWindowFromItsEntry) {
  ASSERT_TRUE(setup_app(app, product_configuration()).ok());
  auto main = app->fake_window("main");
  ASSERT_TRUE(main);
  const platform::WindowSpec& spec = main->spec();
  EXPECT_EQ(spec.url, "varnock-app://localhost/index.html");
  EXPECT_EQ(spec.title, "Varnock");
  EXPECT_EQ(spec.width, 1280);
  EXPECT_EQ(spec.height, 820);
  EXPECT_EQ(spec.min_width, 1080);
  EXPECT_EQ(spec.min_height, 700);
  EXPECT_TRUE(spec.center);
  EXPECT_TRUE(spec.resizable);
  EXPECT_TRUE(spec.decorations);
  EXPECT_FALSE(spec.fullscreen);
  EXPECT_EQ(spec.init_scripts, std::vector<std::string>{shell_init_script()});
  ASSERT_TRUE(spec.on_navigation);
  ASSERT_TRUE(spec.on_new_window);
  EXPECT_EQ(app->windows().size(), 1u);
}

TEST_F(SetupTest, FirstOfTwoMainEntriesWinsAndOtherLabelsAreNotMain) {
  auto config = product_configuration();
  auto second = config.windows.front();
  second.title = "Second";
  auto upper = config.windows.front();
  upper.label = "Main";
  upper.title = "Upper";
  // Order is "Main", the original "main" entry, then "Second". "Main" differs only in case and
  // must not count as main; of the two "main" entries the first, titled "Varnock", must win over
  // "Second".
  config.windows = {upper, config.windows.front(), second};
  ASSERT_TRUE(setup_app(app, config).ok());
  EXPECT_EQ(app->fake_window("main")->spec().title, "Varnock");
  EXPECT_FALSE(app->fake_window("Main"));
}

TEST_F(SetupTest, FailuresAreReturned) {
  auto config = product_configuration();
  // With its only entry relabelled "Main", the configuration has no main entry, which setup_app
  // reports as "main window config".
  config.windows.front().label = "Main";
  auto missing = setup_app(app, config);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "main window config");

  app->fail_create_window(true);
  // A fresh configuration, so this failure can only come from the fake refusing to create the
  // window.
  auto not_built = setup_app(app, product_configuration());
  ASSERT_FALSE(not_built.ok());
  EXPECT_EQ(not_built.error(), "window could not be created");
}

// This program runs without a local data folder (no_user_folders.cpp): no LOCALAPPDATA, no
// XDG_DATA_HOME, and a HOME that does not exist.
TEST_F(SetupTest, WithoutALocalDataFolderNoUpdaterStartsAndTheWindowStillOpens) {
  ASSERT_TRUE(setup_app(app, product_configuration()).ok());
  EXPECT_TRUE(app->fake_window("main"));
  EXPECT_FALSE(updater_started_flag().load());
}

TEST_F(SetupTest, AnotherIdentifierGetsNoUpdaterEvenWithLocalAppData) {
  setenv("LOCALAPPDATA", "/nonexistent-varnock-test", 1);
  auto config = product_configuration();
  // LOCALAPPDATA is set here, so only the changed identifier (a trailing dot) keeps the updater
  // off.
  config.identity.identifier = "app.zabrio.varnock.engine.";
  ASSERT_TRUE(setup_app(app, config).ok());
  EXPECT_FALSE(updater_started_flag().load());
}

TEST_F(SetupTest, MainWindowHandleFollowsTheWindow) {
  EXPECT_EQ(main_window(app), std::nullopt);
  ASSERT_TRUE(setup_app(app, product_configuration()).ok());
  auto handle = main_window(app);
  ASSERT_TRUE(handle.has_value());
  EXPECT_NE(*handle, nullptr);
  // A second window stays open, so after "main" closes main_window must answer none because of the
  // label, not because no window is left.
  ASSERT_TRUE(app->create_window({.label = "display-1"}).ok());
  ASSERT_TRUE(app->window("main")->close().ok());
  EXPECT_EQ(main_window(app), std::nullopt);
}

}  // namespace
}  // namespace varnock::app
