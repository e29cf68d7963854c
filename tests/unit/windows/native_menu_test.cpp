// The page's menu description: validation, the focus question, building with the separator rule,
// shortcuts, and what a failure leaves installed.
#include <gtest/gtest.h>

#include "platform/fake/fake_app.h"
#include "services/native_menu.h"

namespace varnock::services {
namespace {

using platform::MenuItemKind;
using platform::fake::FakeApp;

// A command item with an id; the default label keeps tests that only vary the id valid.
Json command(const std::string& id, const std::string& label = "Item") {
  return Json{{"id", id}, {"label", label}};
}
Json standard(const std::string& kind) { return Json{{"standard", kind}}; }
// A group holding the given items. The default label is non-empty and within limits, so only the
// part under test can fail validation.
Json group(Json items, const std::string& label = "&File") { return Json{{"label", label}, {"items", items}}; }

// Builds n command items with distinct ids i0, i1 and so on, so size limits can be probed without
// tripping the duplicate-id check.
Json many_items(int n, const std::string& prefix = "i") {
  Json items = Json::array();
  for (int i = 0; i < n; ++i) items.push_back(command(prefix + std::to_string(i)));
  return items;
}

// n groups labelled G0, G1 and so on, each with no items, to probe the group-count limit alone.
Json many_groups(int n) {
  Json groups = Json::array();
  for (int i = 0; i < n; ++i) groups.push_back(group(Json::array(), "G" + std::to_string(i)));
  return groups;
}

// Returns n copies of one three-byte UTF-8 sequence, giving 3n bytes for n characters. The 53 and
// 54 cases (159 and 162 bytes) show that label limits are counted in bytes, not characters.
std::string three_byte_chars(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xE2\x82\xAC";
  return s;
}

class NativeMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The create_window result is dereferenced without a check. The cast keeps the fake's focus
    // and failure controls reachable.
    window = std::dynamic_pointer_cast<platform::fake::FakeWindow>(*app->create_window({.label = "main"}));
    // Starts focused, because an unfocused window makes a valid build answer false without
    // installing anything.
    window->set_focused_state(true);
  }
  // Result<bool>: an error text when the menu is invalid or installation fails; otherwise true if
  // installed and false if the window lacked focus.
  Result<bool> build(const Json& menu) { return build_native_menu(app, window, menu); }

  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<platform::fake::FakeWindow> window;
};

// Limits are probed at each edge: at most 10 groups and 40 items per group, labels of 1 to 160
// bytes, ids of 1 to 80 bytes drawn from ASCII letters, digits, hyphens and dots, and shortcuts of
// at most 80 bytes.
TEST_F(NativeMenuTest, ValidationTable) {
  // Ids must be unique across the whole menu but are compared case-sensitively. A standard item's
  // id is neither checked nor recorded, so a later command may reuse it. A non-string standard
  // turns the entry into a command, which then fails on its missing label. A non-object group or
  // item is reported as a bad label, and within one entry the label is checked before items or id.
  struct Case {
    const char* name;
    Json menu;
    const char* error;  // null: valid
  } cases[] = {
      {"empty menu", Json::array(), nullptr},
      {"10 groups", many_groups(10), nullptr},
      {"11 groups", many_groups(11), "Invalid menu groups."},
      {"object", Json::object(), "Invalid menu groups."},
      {"text", "menu", "Invalid menu groups."},
      {"null", nullptr, "Invalid menu groups."},
      {"40 items", Json::array({group(many_items(40))}), nullptr},
      {"41 items", Json::array({group(many_items(41))}), "Invalid menu items."},
      {"no items", Json::array({Json{{"label", "File"}}}), "Invalid menu items."},
      {"items not array", Json::array({Json{{"label", "File"}, {"items", Json::object()}}}), "Invalid menu items."},
      {"group not object", Json::array({"File"}), "Invalid menu label."},
      {"label 160 bytes", Json::array({group(Json::array(), std::string(160, 'x'))}), nullptr},
      {"label 161 bytes", Json::array({group(Json::array(), std::string(161, 'x'))}), "Invalid menu label."},
      {"label 159 bytes in 53 chars", Json::array({group(Json::array(), three_byte_chars(53))}), nullptr},
      {"label 162 bytes in 54 chars", Json::array({group(Json::array(), three_byte_chars(54))}), "Invalid menu label."},
      {"empty label", Json::array({group(Json::array(), "")}), "Invalid menu label."},
      {"item label 161", Json::array({group(Json::array({command("a", std::string(161, 'x'))}))}), "Invalid menu label."},
      {"item label number", Json::array({group(Json::array({Json{{"id", "a"}, {"label", 5}}}))}), "Invalid menu label."},
      {"item not object", Json::array({group(Json::array({"a"}))}), "Invalid menu label."},
      {"id 80 bytes", Json::array({group(Json::array({command(std::string(80, 'a'))}))}), nullptr},
      {"id 81 bytes", Json::array({group(Json::array({command(std::string(81, 'a'))}))}), "Invalid menu id."},
      {"id mixed", Json::array({group(Json::array({command("Go-To.Event-2")}))}), nullptr},
      {"id underscore", Json::array({group(Json::array({command("a_b")}))}), "Invalid menu id."},
      {"id blank", Json::array({group(Json::array({command("a b")}))}), "Invalid menu id."},
      {"id slash", Json::array({group(Json::array({command("a/b")}))}), "Invalid menu id."},
      {"id non-ASCII", Json::array({group(Json::array({command("caf\xC3\xA9")}))}), "Invalid menu id."},
      {"id empty", Json::array({group(Json::array({command("")}))}), "Invalid menu id."},
      {"id missing", Json::array({group(Json::array({Json{{"label", "x"}}}))}), "Invalid menu id."},
      {"id number", Json::array({group(Json::array({Json{{"label", "x"}, {"id", 7}}}))}), "Invalid menu id."},
      {"duplicate across groups",
       Json::array({group(Json::array({command("dup")})), group(Json::array({command("dup")}), "Edit")}),
       "Duplicate menu id."},
      {"ids differing in case", Json::array({group(Json::array({command("a"), command("A")}))}), nullptr},
      {"standard ignores its id", Json::array({group(Json::array({Json{{"standard", "quit"}, {"id", "!!"}},
                                                                   Json{{"standard", "copy"}, {"id", "!!"}},
                                                                   command("x")}))}),
       nullptr},
      {"standard id not seen", Json::array({group(Json::array({Json{{"standard", "quit"}, {"id", "q"}}, command("q")}))}),
       nullptr},
      {"standard capitalised", Json::array({group(Json::array({standard("Quit")}))}), "Unsupported native menu item."},
      {"standard number is a command", Json::array({group(Json::array({Json{{"standard", 1}}}))}), "Invalid menu label."},
      {"shortcut 80", Json::array({group(Json::array({Json{{"id", "a"}, {"label", "A"}, {"shortcut", std::string(80, 'x')}}}))}),
       nullptr},
      {"shortcut 81", Json::array({group(Json::array({Json{{"id", "a"}, {"label", "A"}, {"shortcut", std::string(81, 'x')}}}))}),
       "Invalid menu shortcut."},
      {"first failure decides: label before items", Json::array({Json{{"label", ""}}}), "Invalid menu label."},
      {"first failure decides: label before id", Json::array({group(Json::array({Json{{"label", ""}, {"id", "a b"}}}))}),
       "Invalid menu label."},
      {"bad item in the last group", Json::array({group(many_items(3)), group(Json::array({standard("nope")}), "Edit")}),
       "Unsupported native menu item."},
  };
  // Each case validates against the focused window, so a valid menu must also be installed and
  // answer true.
  for (const auto& c : cases) {
    auto result = build(c.menu);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    } else {
      // The error is printed so a case meant to pass shows which rule rejected it.
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_TRUE(*result) << c.name;
    }
  }
}

TEST_F(NativeMenuTest, FailuresAndUnfocusedWindowsLeaveTheMenuAsItWas) {
  ASSERT_TRUE(build(Json::array({group(Json::array({command("keep")}))})));
  // Snapshot of the menu from the valid build; after every later failure or refusal, the bar's
  // first item must still carry this item's id.
  const auto installed = app->menu();

  // The bad entry sits in the second group, after valid ones, yet nothing is installed: the whole
  // description is validated before the bar changes.
  EXPECT_EQ(build(Json::array({group(many_items(2)), group(Json::array({standard("Quit")}), "E")})).error(),
            "Unsupported native menu item.");
  window->set_focused_state(false);
  // A valid menu on an unfocused window is not an error; the build answers false and leaves the
  // bar alone.
  auto unfocused = build(Json::array({group(Json::array({command("other")}))}));
  ASSERT_TRUE(unfocused);
  EXPECT_FALSE(*unfocused);
  // Validation comes before the focus question.
  EXPECT_EQ(build(Json::object()).error(), "Invalid menu groups.");
  // A Windows-key shortcut passes validation, so an unfocused window just answers false.
  auto super_unfocused = build(Json::array({group(Json::array({Json{{"id", "s"}, {"label", "S"}, {"shortcut", "Super+K"}}}))}));
  ASSERT_TRUE(super_unfocused);
  EXPECT_FALSE(*super_unfocused);

  window->set_focused_state(true);
  // Once focused, the same Super shortcut is rejected by the platform during installation, and
  // that error comes back with the "Native menu failed: " prefix.
  auto super = build(Json::array({group(Json::array({Json{{"id", "s"}, {"label", "S"}, {"shortcut", "Super+K"}}}))}));
  ASSERT_FALSE(super);
  // rfind at position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(super.error().rfind("Native menu failed: ", 0), 0u) << super.error();

  // Makes setting the bar itself fail; the framework text follows the same prefix. The setting is
  // cleared afterwards so the next build fails only on the focus question.
  app->fail_set_menu("the menu bar could not be set");
  auto broken = build(Json::array());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Native menu failed: the menu bar could not be set");
  app->fail_set_menu(std::nullopt);

  // When asking for focus fails, the build stops there, before installing, and passes the error
  // through without the prefix.
  window->fail_op("is_focused");
  auto unknown = build(Json::array());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "is_focused failed");  // the framework's text, unchanged
  // The installed bar still starts with the "keep" item after every failure above.
  EXPECT_EQ(app->menu()->submenus.at(0).items.at(0).id, installed->submenus.at(0).items.at(0).id);
}

TEST_F(NativeMenuTest, BuildsItemsWithTheSeparatorRule) {
  // The File group shows the separator rule. A leading separator is dropped, and entries that
  // yield no item here (services, hide, hideOthers, showAll) vanish. A separator is kept only
  // right after a kept non-separator item, so the run between New and Quit collapses to one.
  Json menu = Json::array({
      group(Json::array({standard("separator"), command("new", "&New"), standard("separator"), standard("services"),
                         standard("separator"), standard("hide"), standard("hideOthers"), standard("showAll"),
                         standard("separator"), standard("quit")})),
      group(Json::array({standard("minimize"), standard("zoom"), standard("separator"), standard("front")}), "&Window"),
      group(Json::array({standard("fullscreen")}), "View"),
      group(Json::array({Json{{"id", "off"}, {"label", "Off"}, {"enabled", false}},
                         Json{{"id", "on1"}, {"label", "On"}, {"enabled", "false"}},
                         Json{{"id", "on2"}, {"label", "On"}, {"enabled", 0}},
                         Json{{"id", "on3"}, {"label", "On"}, {"enabled", nullptr}, {"extra", {1, 2}}},
                         standard("undo"), standard("redo"), standard("cut"), standard("copy"), standard("paste"),
                         standard("selectAll"), standard("close")}),
            "Edit"),
  });
  ASSERT_TRUE(build(menu));
  auto bar = *app->menu();
  ASSERT_EQ(bar.submenus.size(), 4u);
  auto kinds = [](const platform::SubmenuSpec& s) {
    std::vector<MenuItemKind> k;
    for (auto& i : s.items) k.push_back(i.kind);
    return k;
  };
  EXPECT_EQ(bar.submenus[0].title, "&File");
  EXPECT_EQ(kinds(bar.submenus[0]),
            (std::vector<MenuItemKind>{MenuItemKind::Command, MenuItemKind::Separator, MenuItemKind::Quit}));
  EXPECT_EQ(bar.submenus[0].items[0].label, "&New");
  // Zoom and front yield nothing, yet the separator after minimize stays: a trailing separator is
  // not trimmed.
  EXPECT_EQ(kinds(bar.submenus[1]), (std::vector<MenuItemKind>{MenuItemKind::Minimize, MenuItemKind::Separator}));
  // A group whose only entry yields nothing is still installed, empty and enabled.
  EXPECT_TRUE(bar.submenus[2].items.empty());
  EXPECT_TRUE(bar.submenus[2].enabled);
  const auto& edit = bar.submenus[3].items;
  // Only the boolean false disables an item; the string "false", zero and null leave it enabled,
  // and unknown keys such as extra are ignored.
  EXPECT_FALSE(edit[0].enabled);
  EXPECT_TRUE(edit[1].enabled && edit[2].enabled && edit[3].enabled);
  // The standard edit entries map to kinds of their own, with close becoming CloseWindow.
  EXPECT_EQ(kinds(bar.submenus[3]),
            (std::vector<MenuItemKind>{MenuItemKind::Command, MenuItemKind::Command, MenuItemKind::Command,
                                       MenuItemKind::Command, MenuItemKind::Undo, MenuItemKind::Redo,
                                       MenuItemKind::Cut, MenuItemKind::Copy, MenuItemKind::Paste,
                                       MenuItemKind::SelectAll, MenuItemKind::CloseWindow}));
}

// In the normal form, modifiers appear in the order Ctrl, Alt, Shift, Super, each matched
// regardless of case. CmdOrCtrl, CommandOrControl and Control become Ctrl, Option becomes Alt, and
// Cmd and Meta become Super. Blanks around each plus are dropped.
TEST(MenuShortcut, NormalisesThePagesGrammar) {
  struct Case {
    const char* text;
    std::optional<std::string> normal;
  } cases[] = {
      {"CmdOrCtrl+N", "Ctrl+N"},
      {"CmdOrCtrl+,", "Ctrl+,"},
      {"CmdOrCtrl+Shift+S", "Ctrl+Shift+S"},
      {"cmdorcontrol + shift + s", "Ctrl+Shift+s"},
      {"CommandOrControl+Alt+F5", "Ctrl+Alt+F5"},
      {"Option+Control+/", "Ctrl+Alt+/"},
      {"Shift+Alt+Ctrl+Delete", "Ctrl+Alt+Shift+Delete"},
      {"F12", "F12"},
      {"Ctrl++", "Ctrl+Plus"},
      {"Ctrl + +", "Ctrl+Plus"},
      {"Super+K", "Super+K"},
      {"Cmd+K", "Super+K"},
      {"Meta+Shift+K", "Shift+Super+K"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Hyper+K", std::nullopt},          // a part before the last "+" that is no modifier
      {"Ctrl+Shift", std::nullopt},        // no key
      {"Ctrl+", std::nullopt},
      {"Ctrl++K", std::nullopt},
      {"Ctrl+NotAKey", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+\xC3\xA9", std::nullopt},
  };
  // The key keeps its case (s stays s), and a plus key is written as Plus. Empty text, an unknown
  // modifier, no key, an empty part, an unknown key name, F25 or a non-ASCII key all give no
  // shortcut.
  for (const auto& c : cases) EXPECT_EQ(normalize_shortcut(c.text), c.normal) << c.text;
}

// A shortcut that fails to normalise, or is not a string, costs the item only its shortcut: the
// build still succeeds and installs all five items.
TEST_F(NativeMenuTest, UnreadableShortcutsGiveItemsWithoutOne) {
  Json menu = Json::array({group(Json::array({
      Json{{"id", "a"}, {"label", "A"}, {"shortcut", ""}},
      Json{{"id", "b"}, {"label", "B"}, {"shortcut", "Hyper+B"}},
      Json{{"id", "c"}, {"label", "C"}, {"shortcut", nullptr}},
      Json{{"id", "d"}, {"label", "D"}, {"shortcut", 4}},
      Json{{"id", "e"}, {"label", "E"}, {"shortcut", "CmdOrCtrl+Shift+E"}},
  }))});
  auto built = build(menu);
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(*built);
  const auto items = app->menu()->submenus.at(0).items;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(items[i].shortcut) << items[i].id;
  // The readable shortcut is stored in its normalised form.
  EXPECT_EQ(items[4].shortcut, "Ctrl+Shift+E");
}

}  // namespace
}  // namespace varnock::services
