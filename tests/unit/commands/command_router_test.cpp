/*
 * Drives `invoke_router` with single command calls and checks the answer each gets. A fake app,
 * save dialog and credential store are installed as the platform's objects around each test, so
 * the router's effects can be read back from the fakes. Bad arguments are answered with an error
 * text naming the first wrong key, before any dialog or store call. Unknown names are not routed
 * at all. Save calls can wait in their dialogs side by side, and shell_menu answers before the
 * router returns.
 */
#include "app/command_router.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "platform/fake/fake_app.h"
#include "platform/fake/fake_credential_store.h"
#include "platform/fake/fake_save_dialog.h"

namespace varnock::app {
namespace {

using Answer = Result<Json, std::string>;

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so each test starts without this variable from the calling environment.
    unsetenv("VARNOCK_ENGINE_UI_SECURE_STORAGE");
    app = std::make_shared<platform::fake::FakeApp>();
    dialog = std::make_shared<platform::fake::FakeSaveDialog>();
    store = std::make_shared<platform::fake::FakeCredentialStore>();
    // Process-wide settings the router reads; `TearDown` puts null back so later tests do not
    // reach these fakes.
    platform::set_save_dialog(dialog);
    platform::set_credential_store(store);
  }
  void TearDown() override {
    platform::set_save_dialog(nullptr);
    platform::set_credential_store(nullptr);
  }

  // Routes one call and waits for its single answer; counts every answer given.
  std::optional<Answer> route(const std::string& name, Json args, bool* routed = nullptr) {
    // Shared with the callback, so an answer given after `route` has returned still has a live
    // promise to land in.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto answers = std::make_shared<std::atomic<int>>(0);
    platform::CommandCall call{name, std::move(args), "main", "main", "varnock-app://localhost/"};
    bool r = invoke_router(app, std::move(call), [promise, answers](Answer a) {
      // Only the first answer sets the promise; a second `set_value` would throw.
      // `EXPECT_EQ(answers->load(), 1)` then checks the count once the first answer has been read.
      if (answers->fetch_add(1) == 0) promise->set_value(std::move(a));
    });
    if (routed) *routed = r;
    // An unrouted call gives no answer, so waiting on the future here would never end.
    if (!r) return std::nullopt;
    Answer a = future.get();
    EXPECT_EQ(answers->load(), 1);
    return a;
  }

  std::shared_ptr<platform::fake::FakeApp> app;
  std::shared_ptr<platform::fake::FakeSaveDialog> dialog;
  std::shared_ptr<platform::fake::FakeCredentialStore> store;
};

TEST_F(Router, RefusalTexts) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const Json bytes = Json::binary({1, 2, 3});
  // Each text names the first required key that is missing or of the wrong type. An array payload
  // counts as having no keys, and a byte payload is refused at the first required key.
  const Case cases[] = {
      {"save_csv", Json::object(), "invalid args `filename` for command `save_csv`: command save_csv missing required key filename"},
      {"save_csv", Json::array(), "invalid args `filename` for command `save_csv`: command save_csv missing required key filename"},
      {"save_csv", Json{{"filename", "a"}}, "invalid args `text` for command `save_csv`: command save_csv missing required key text"},
      {"save_csv", Json{{"filename", nullptr}, {"text", "x"}}, "invalid args `filename` for command `save_csv`: invalid type: null, expected a string"},
      {"save_csv", Json{{"filename", "a"}, {"text", 5}}, "invalid args `text` for command `save_csv`: invalid type: integer `5`, expected a string"},
      {"save_csv", Json{{"filename", true}}, "invalid args `filename` for command `save_csv`: invalid type: boolean `true`, expected a string"},
      {"save_csv", Json{{"filename", Json::array()}}, "invalid args `filename` for command `save_csv`: invalid type: sequence, expected a string"},
      {"save_csv", Json{{"filename", Json::object()}}, "invalid args `filename` for command `save_csv`: invalid type: map, expected a string"},
      {"save_csv", Json{{"filename", 1.5}}, "invalid args `filename` for command `save_csv`: invalid type: floating point `1.5`, expected a string"},
      {"save_csv", bytes, "invalid args `filename` for command `save_csv`: command save_csv expected a value for key filename but the IPC call used a bytes payload"},
      {"ostrel_session", Json::object(), "invalid args `op` for command `ostrel_session`: command ostrel_session missing required key op"},
      {"ostrel_session", Json{{"op", nullptr}}, "invalid args `op` for command `ostrel_session`: invalid type: null, expected a string"},
      {"ostrel_session", Json{{"op", "get"}, {"value", 5}}, "invalid args `value` for command `ostrel_session`: invalid type: integer `5`, expected a string"},
      {"ostrel_session", bytes, "invalid args `op` for command `ostrel_session`: command ostrel_session expected a value for key op but the IPC call used a bytes payload"},
      {"shell_menu", Json::object(), "invalid args `menu` for command `shell_menu`: command shell_menu missing required key menu"},
      {"shell_menu", Json("menu"), "invalid args `menu` for command `shell_menu`: command shell_menu missing required key menu"},
      {"shell_menu", bytes, "invalid args `menu` for command `shell_menu`: command shell_menu expected a value for key menu but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    auto a = route(c.command, c.args);
    ASSERT_TRUE(a.has_value());
    ASSERT_FALSE(a->ok()) << c.args.dump();
    EXPECT_EQ(a->error(), c.error);
  }
  // Argument errors are found before the router reaches either platform object.
  EXPECT_TRUE(dialog->requests().empty());
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(Router, UnknownNamesAreNotRouted) {
  for (const char* name : {"SAVE_CSV", "save_csv ", "shell", "Shell_menu", "ostrel", "", "window.start_drag"}) {
    // Starts true, so the check only passes if `invoke_router` itself reported false.
    bool routed = true;
    route(name, Json::object(), &routed);
    EXPECT_FALSE(routed) << name;
  }
}

TEST_F(Router, SaveCsvAnswersTheBoolean) {
  const auto dir = std::filesystem::temp_directory_path() / ("varnock-router-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  dialog->answer(dir / "s.csv");
  // The extra key is ignored. A chosen path answers true.
  auto a = route("save_csv", Json{{"filename", "s"}, {"text", "a,b"}, {"extra", 1}});
  ASSERT_TRUE(a && a->ok()) << (a && !a->ok() ? a->error() : "");
  EXPECT_EQ(**a, Json(true));

  // A cancelled dialog is an answer of false, not an error.
  dialog->answer(platform::SaveCancelled{});
  a = route("save_csv", Json{{"filename", "s"}, {"text", "a,b"}});
  ASSERT_TRUE(a && a->ok());
  EXPECT_EQ(**a, Json(false));

  // 33,554,433 characters, one past 32 MiB (33,554,432), is refused with this text.
  a = route("save_csv", Json{{"filename", "s"}, {"text", std::string(33'554'433, 'x')}});
  ASSERT_TRUE(a && !a->ok());
  EXPECT_EQ(a->error(), "The CSV is too large to save.");
  std::filesystem::remove_all(dir);
}

TEST_F(Router, OstrelSessionValueRules) {
  // Absent, null and a non-object payload all mean "no value".
  for (const Json& args : {Json{{"op", "set"}}, Json{{"op", "set"}, {"value", nullptr}}}) {
    auto a = route("ostrel_session", args);
    ASSERT_TRUE(a && !a->ok());
    EXPECT_EQ(a->error(), "A value is required.");
  }
  // The stored value is a string holding JSON, and set answers null. The fake store keeps it
  // across routes, so the next get returns it unchanged.
  auto a = route("ostrel_session", Json{{"op", "set"}, {"value", "{\"t\":1}"}});
  ASSERT_TRUE(a && a->ok());
  EXPECT_EQ(**a, Json(nullptr));
  a = route("ostrel_session", Json{{"op", "get"}});
  ASSERT_TRUE(a && a->ok());
  EXPECT_EQ(**a, Json("{\"t\":1}"));
  // clear accepts a null value where set refuses one.
  a = route("ostrel_session", Json{{"op", "clear"}, {"value", nullptr}});
  ASSERT_TRUE(a && a->ok());
  a = route("ostrel_session", Json{{"op", "get"}});
  ASSERT_TRUE(a && a->ok());
  EXPECT_EQ(**a, Json(nullptr));
}

// "shell_menu" answers before the router returns; "menu" reaches the builder as sent, null included.
TEST_F(Router, ShellMenuAnswersInline) {
  platform::WindowSpec spec;
  spec.label = "main";
  // The window must exist so its focus can be set for each case.
  ASSERT_TRUE(app->create_window(spec).ok());
  auto main = app->fake_window("main");
  struct Case {
    Json menu;
    bool focused;
    Answer expected;
  };
  // A null menu is an error. An empty list answers the main window's focus state: false when
  // unfocused, true when focused.
  const Case cases[] = {
      {nullptr, true, fail("Invalid menu groups.")},
      {Json::array(), false, Json(false)},
      {Json::array(), true, Json(true)},
  };
  for (const auto& c : cases) {
    main->set_focused_state(c.focused);
    std::optional<Answer> got;
    platform::CommandCall call{"shell_menu", Json{{"menu", c.menu}}, "main", "main", "varnock-app://localhost/"};
    EXPECT_TRUE(invoke_router(app, std::move(call), [&](Answer a) { got = std::move(a); }));
    ASSERT_TRUE(got.has_value()) << c.menu.dump();
    ASSERT_EQ(got->ok(), c.expected.ok()) << c.menu.dump();
    if (got->ok()) {
      EXPECT_EQ(**got, *c.expected);
    } else {
      EXPECT_EQ(got->error(), c.expected.error());
    }
  }
  // The menu was recorded on the app by at least one of the accepted calls.
  EXPECT_TRUE(app->menu().has_value());
}

TEST_F(Router, ConcurrentSaveCallsRunSideBySide) {
  // Keeps every dialog open until `release`, so both calls are in flight at once.
  dialog->hold();
  auto p1 = std::make_shared<std::promise<Answer>>();
  auto p2 = std::make_shared<std::promise<Answer>>();
  auto f1 = p1->get_future(), f2 = p2->get_future();
  invoke_router(app, {"save_csv", Json{{"filename", "a"}, {"text", "1"}}, "main", "main", ""},
                [p1](Answer a) { p1->set_value(std::move(a)); });
  invoke_router(app, {"save_csv", Json{{"filename", "b"}, {"text", "2"}}, "display-1", "display-1", ""},
                [p2](Answer a) { p2->set_value(std::move(a)); });
  // Returns only once both requests are open, which shows the second call did not wait for the
  // first to finish.
  dialog->wait_for_requests(2);  // both dialogs are open at once
  dialog->release();
  // Released held dialogs answer false, the same as the cancelled dialog in
  // `SaveCsvAnswersTheBoolean`.
  EXPECT_EQ(*f1.get(), Json(false));
  EXPECT_EQ(*f2.get(), Json(false));
}

}  // namespace
}  // namespace varnock::app
