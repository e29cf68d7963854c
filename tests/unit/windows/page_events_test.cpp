// The scripts that carry window and menu events into the page, and which window gets them.
#include <gtest/gtest.h>

#include "app/page_events.h"
#include "platform/fake/fake_app.h"

namespace varnock::app {
namespace {

using platform::fake::FakeApp;
using platform::fake::FakeWindow;

// The expected texts fix the event names and show the active script setting the root element's
// windowActive data attribute before it dispatches the event.
TEST(PageEventScripts, AreExactlyTheTextsThePageListensFor) {
  EXPECT_EQ(window_active_script(true),
            "document.documentElement.dataset.windowActive='true';dispatchEvent(new "
            "CustomEvent('varnock-shell-window-active',{detail:{active:true}}))");
  EXPECT_EQ(window_active_script(false),
            "document.documentElement.dataset.windowActive='false';dispatchEvent(new "
            "CustomEvent('varnock-shell-window-active',{detail:{active:false}}))");
  // The menu id appears as a JSON string literal in the event's detail, so its dots, dashes and
  // digits reach the page unchanged.
  EXPECT_EQ(menu_choice_script("file.new-Event.2"),
            "dispatchEvent(new CustomEvent('varnock-shell-menu', {detail:\"file.new-Event.2\"}))");
  EXPECT_EQ(return_script(), "dispatchEvent(new CustomEvent('varnock-shell-return'))");
}

TEST(PageEventScripts, EscapesIdsAsJsonStrings) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"b\\c\nd\x1f" "\xC3\xA9", "\"a\\\"b\\\\c\\nd\\u001f\xC3\xA9\""},
      {std::string("\b\t\f\r\x01\x7f", 6), "\"\\b\\t\\f\\r\\u0001\x7f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"</script>'", "\"</script>'\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_literal(c.in), c.out);
}

class PageEventsTest : public ::testing::Test {
 protected:
  // This dereferences the creation result and casts it with no check, so it relies on the fake app
  // always succeeding and always returning a FakeWindow.
  std::shared_ptr<FakeWindow> open(const std::string& label) {
    return std::dynamic_pointer_cast<FakeWindow>(*app->create_window({.label = label}));
  }
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

TEST_F(PageEventsTest, FocusChangesReachOnlyTheWindowConcerned) {
  auto main = open("main");
  auto display = open("display-1");
  handle_window_focus(app, main, false);
  handle_window_focus(app, display, true);
  EXPECT_EQ(main->scripts(), std::vector<std::string>{window_active_script(false)});
  EXPECT_EQ(display->scripts(), std::vector<std::string>{window_active_script(true)});

  // A window the application no longer lists gets nothing.
  ASSERT_TRUE(display->close());
  // Display still holds the one script sent to it earlier; the closed window receives nothing
  // further.
  handle_window_focus(app, display, false);
  EXPECT_EQ(display->scripts().size(), 1u);
}

TEST_F(PageEventsTest, FinishedLoadsTellThePageWhetherItsWindowIsActive) {
  auto main = open("main");
  // A Started load sends nothing, and only a Finished load tells the page its window state.
  handle_page_loaded(app, main, platform::PageLoadStage::Started, "varnock-app://localhost/");
  EXPECT_TRUE(main->scripts().empty());
  main->set_focused_state(false);
  handle_page_loaded(app, main, platform::PageLoadStage::Finished, "varnock-app://localhost/");
  // When the focus query fails, a finished load reports the window as active, which is the second
  // expected script.
  main->fail_op("is_focused");
  handle_page_loaded(app, main, platform::PageLoadStage::Finished, "varnock-app://localhost/");
  EXPECT_EQ(main->scripts(), (std::vector<std::string>{window_active_script(false), window_active_script(true)}));
}

TEST_F(PageEventsTest, MenuChoicesGoToTheFocusedWindowElseMain) {
  auto main = open("main");
  auto broken = open("display-1");
  auto display = open("display-2");
  broken->fail_op("is_focused");  // counts as not focused
  display->set_focused_state(true);
  handle_menu_choice(app, "a");
  EXPECT_EQ(display->scripts(), std::vector<std::string>{menu_choice_script("a")});
  EXPECT_TRUE(main->scripts().empty());

  display->set_focused_state(false);
  // With no window focused, the choice falls back to the window labelled "main".
  handle_menu_choice(app, "b");
  EXPECT_EQ(main->scripts(), std::vector<std::string>{menu_choice_script("b")});

  ASSERT_TRUE(main->close());
  handle_menu_choice(app, "c");  // lost without a message
  // Neither the display window nor the broken one picks up the choice that main would have
  // received.
  EXPECT_EQ(display->scripts().size(), 1u);
  EXPECT_TRUE(broken->scripts().empty());
}

}  // namespace
}  // namespace varnock::app
