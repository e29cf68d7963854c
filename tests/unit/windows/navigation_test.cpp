// The navigation and new-window decisions of every shell window, display windows, and the update
// host's answers reaching the updater's channel.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/navigation.h"
#include "platform/fake/fake_app.h"
#include "platform/fake/fake_links.h"
#include "updater/update_answer.h"

namespace varnock::app {
namespace {

using platform::fake::FakeApp;
using platform::fake::FakeUrlLauncher;
using updater::UpdateAnswer;
using updater::UpdateAnswerSlot;

// The 32-character nonce that names the open update round in update-host addresses.
constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";

class NavigationTest : public ::testing::Test {
 protected:
  // The URL launcher and the answer slot are process-wide, so each test installs its own fake
  // launcher and both starts and ends with an empty slot.
  void SetUp() override {
    platform::set_url_launcher(launcher);
    UpdateAnswerSlot::instance().clear();
  }
  void TearDown() override {
    platform::set_url_launcher(nullptr);
    UpdateAnswerSlot::instance().clear();
  }
  // Display windows are built on a thread of their own: wait (bounded) until `count` exist.
  std::vector<std::string> display_labels(std::size_t count) {
    // Polls up to 500 times at 2 ms, about a second in all, and returns an empty list on timeout
    // so the caller's size assertion fails instead of hanging.
    for (int i = 0; i < 500; ++i) {
      std::vector<std::string> labels;
      for (auto& w : app->windows())
        if (w->label().rfind("display-", 0) == 0) labels.push_back(w->label());
      if (labels.size() >= count) return labels;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {};
  }

  std::shared_ptr<FakeUrlLauncher> launcher = std::make_shared<FakeUrlLauncher>();
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

TEST_F(NavigationTest, DecidesEachKindOfAddress) {
  // Only app-scheme addresses on localhost and about:blank proceed. A refused address is either
  // handed to the default program (https, and mailto with its space percent-encoded) or dropped
  // without opening anything.
  struct Case {
    const char* url;
    bool proceeds;
    const char* opened;  // what the default program receives, or null
  } cases[] = {
      {"varnock-app://localhost/index.html", true, nullptr},            // a reload
      {"varnock-app://localhost/other.html#/events", true, nullptr},    // another page of the app
      {"about:blank", true, nullptr},
      // A loopback address any local program can serve: foreign, whatever the port.
      {"http://varnock-app.localhost/", false, nullptr},
      {"http://varnock-app.localhost:8123/x?y#z", false, nullptr},
      {"HTTP://VARNOCK-APP.LOCALHOST/", false, nullptr},
      {"http://127.0.0.1:8123/index.html", false, nullptr},
      {"https://example.com/page", false, "https://example.com/page"},
      {"https://varnock-app.localhost/", false, "https://varnock-app.localhost/"},
      {"mailto:club@example.com?subject=Hi there", false, "mailto:club@example.com?subject=Hi%20there"},
      {"http://example.com/", false, nullptr},
      {"http://varadadeduru.zurivivuv", false, nullptr},                // the local service
      {"file:///etc/passwd", false, nullptr},
      {"ftp://example.com/", false, nullptr},
      {"javascript:alert(1)", false, nullptr},
      {"ravaradidira://localhost/wifi", false, nullptr},
      {"not an address", false, nullptr},
      {"https://varnock-update.invalid/x/ready", false, nullptr},
      {"http://varnock-update.invalid/", false, nullptr},
      {"varnock-app://varnock-update.invalid/", false, nullptr},        // the update host beats the scheme
  };
  for (const auto& c : cases) {
    // A fresh launcher for each case, so opened() holds only what this address caused.
    launcher = std::make_shared<FakeUrlLauncher>();
    platform::set_url_launcher(launcher);
    EXPECT_EQ(check_navigation(c.url), c.proceeds) << c.url;
    std::vector<std::string> expected;
    if (c.opened) expected.push_back(c.opened);
    EXPECT_EQ(launcher->opened(), expected) << c.url;
  }
}

// The documents whose requests the local routes serve: exactly the application's origin.
TEST(AppDocument, OnlyTheApplicationsOwnOrigin) {
  // The scheme is compared regardless of case, but the host must be exactly localhost, with no
  // port and no user part. A host that merely begins with localhost does not count, and neither do
  // the http and https loopback names.
  struct Case {
    const char* url;
    bool own;
  } cases[] = {
      {"varnock-app://localhost/index.html", true},
      {"varnock-app://localhost/", true},
      {"varnock-app://localhost/other.html?x#/events", true},
      {"VARNOCK-APP://localhost/index.html", true},  // the scheme is read in lower case
      {"varnock-app://localhost:8080/index.html", false},
      {"varnock-app://user@localhost/index.html", false},
      {"varnock-app://evil.example/index.html", false},
      {"varnock-app://localhost.evil.example/", false},
      {"http://varnock-app.localhost/index.html", false},
      {"http://varnock-app.localhost:8123/index.html", false},
      {"https://varnock-app.localhost/", false},
      {"about:blank", false},
      {"file:///tmp/index.html", false},
      {"ravaradidira://localhost/wifi", false},
      {"", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_document(c.url), c.own) << c.url;
}

TEST_F(NavigationTest, UpdateHostSendsAnswersOnlyForTheOpenRound) {
  // Update-host addresses carry the round's nonce followed by the answer name.
  const std::string ready = std::string("https://varnock-update.invalid/") + kNonce + "/ready";
  // No round open: cancelled, nothing delivered anywhere.
  EXPECT_FALSE(check_navigation(ready));

  auto [sender, receiver] = updater::make_answer_channel();
  // Opening the slot binds the nonce to the sending end. From now on, matching addresses send
  // answers, but the navigation itself is still cancelled.
  UpdateAnswerSlot::instance().open(kNonce, std::move(sender));
  EXPECT_FALSE(check_navigation(ready));
  // A repeated ready is delivered again rather than merged.
  EXPECT_FALSE(check_navigation(ready));
  // An unknown answer name and another round's nonce are dropped. Gate takes its reason from the
  // query, with plus read as a space.
  EXPECT_FALSE(check_navigation(std::string("https://varnock-update.invalid/") + kNonce + "/nonsense"));
  EXPECT_FALSE(check_navigation("https://varnock-update.invalid/ffffffffffffffffffffffffffffffff/later"));
  EXPECT_FALSE(check_navigation(std::string("https://varnock-update.invalid/") + kNonce +
                                "/gate?safe=0&reason=Clock+running"));
  std::vector<UpdateAnswer> got;
  // Drains whatever was sent without waiting; a zero timeout returns at once when the channel is
  // empty.
  while (true) {
    auto r = receiver.receive_for(std::chrono::milliseconds(0));
    if (r.status != updater::AnswerReceiver::Status::Answer) break;
    got.push_back(*r.answer);
  }
  std::vector<UpdateAnswer> expected = {UpdateAnswer::ready(), UpdateAnswer::ready(),
                                        UpdateAnswer::gate("Clock running")};
  EXPECT_EQ(got, expected);
  // Navigation never passes update addresses to the default program.
  EXPECT_TRUE(launcher->opened().empty());
}

TEST_F(NavigationTest, AnswersAfterTheUpdaterStoppedListeningAreDropped) {
  {
    auto [sender, receiver] = updater::make_answer_channel();
    UpdateAnswerSlot::instance().open(kNonce, std::move(sender));
  }  // the receiving end is gone
  // With the receiver destroyed, the answer goes nowhere and the navigation is still cancelled.
  EXPECT_FALSE(check_navigation(std::string("https://varnock-update.invalid/") + kNonce + "/install"));
}

TEST_F(NavigationTest, NewWindowsAreAlwaysDeniedAndAppAddressesBecomeNumberedDisplayWindows) {
  // The display counter is process-wide and shared with other tests, so the expectations are
  // relative to its value at the start.
  const std::uint32_t before = display_windows_started();
  auto hook = new_window_hook(app);
  // The hook denies the page's own window request. For an app address it starts a display window
  // numbered one past the counter.
  EXPECT_EQ(hook("varnock-app://localhost/index.html#/live/display", {}), platform::NewWindowAction::Deny);
  auto first = display_labels(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "display-" + std::to_string(before + 1));

  // Closing a display window never frees its number.
  ASSERT_TRUE(app->window(first[0])->close());
  platform::WindowFeatures small{200, 100, 5, 5};
  EXPECT_EQ(hook("", small), platform::NewWindowAction::Deny);  // no address: an empty document
  auto second = display_labels(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], "display-" + std::to_string(before + 2));

  // The empty address opened about:blank, and the window takes fixed size and title values instead
  // of the request's features.
  auto w = app->fake_window(second[0]);
  const auto& spec = w->spec();
  EXPECT_EQ(spec.url, "about:blank");
  EXPECT_EQ(spec.title, "Varnock");
  EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(1100, 760));  // the request's size is ignored
  EXPECT_EQ(spec.min_width, 480);
  EXPECT_EQ(spec.min_height, 320);
  // A display window gets the same navigation check and new-window hook as the shell. Update
  // addresses are refused, app pages allowed, external links handed to the default program, and
  // app links open one more display window.
  EXPECT_EQ(spec.init_scripts.size(), 1u);
  ASSERT_TRUE(spec.on_navigation);
  EXPECT_FALSE(spec.on_navigation("https://varnock-update.invalid/x/ready"));
  EXPECT_TRUE(spec.on_navigation("varnock-app://localhost/index.html"));
  // A display window's page cannot open an unrestricted window either.
  ASSERT_TRUE(spec.on_new_window);
  EXPECT_EQ(spec.on_new_window("https://example.com/", {}), platform::NewWindowAction::Deny);
  EXPECT_EQ(launcher->opened(), std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(spec.on_new_window("varnock-app://localhost/index.html", {}), platform::NewWindowAction::Deny);
  // The first window was closed, so the second and the newly started third make two.
  EXPECT_EQ(display_labels(2).size(), 2u);
}

TEST_F(NavigationTest, NewWindowsOutsideTheAppOpenNothingInside) {
  const std::uint32_t before = display_windows_started();
  struct Case {
    const char* url;
    const char* opened;
  } cases[] = {
      {"https://example.com/tickets", "https://example.com/tickets"},
      {"mailto:x@example.com", "mailto:x@example.com"},
      {"http://example.com/", nullptr},
      {"file:///tmp/x", nullptr},
      {"https://varnock-update.invalid/n/ready", "https://varnock-update.invalid/n/ready"},
  };
  for (const auto& c : cases) {
    launcher = std::make_shared<FakeUrlLauncher>();
    platform::set_url_launcher(launcher);
    // Outside addresses are denied and go to the default program under the same https and mailto
    // rule. Here, unlike in navigation, the update-host address is opened too.
    EXPECT_EQ(handle_new_window(app, c.url, {}), platform::NewWindowAction::Deny) << c.url;
    std::vector<std::string> expected;
    if (c.opened) expected.push_back(c.opened);
    EXPECT_EQ(launcher->opened(), expected) << c.url;
  }
  // No display window was started, and none exists.
  EXPECT_EQ(display_windows_started(), before);
  EXPECT_TRUE(app->windows().empty());
}

TEST_F(NavigationTest, AWindowThatCannotBeBuiltUsesUpItsNumber) {
  app->fail_create_window(true);
  const std::uint32_t before = display_windows_started();
  // The creation failure is not reported to the caller, yet the counter still advances.
  open_display_window(app, "varnock-app://localhost/");
  EXPECT_EQ(display_windows_started(), before + 1);
  app->fail_create_window(false);
  open_display_window(app, "varnock-app://localhost/");
  // The next success takes the following number, so a number lost to a failure is never reused.
  EXPECT_EQ(app->windows().at(0)->label(), "display-" + std::to_string(before + 2));
}

TEST(DisplayCounterConcurrency, ParallelDisplayWindowsGetDistinctNumbers) {
  auto app = std::make_shared<FakeApp>();
  std::vector<std::thread> threads;
  // All threads share the app and the counter, and each opens one window.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { open_display_window(app, "about:blank"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(app->windows().size(), 8u);  // a clash of labels would have failed one creation
}

}  // namespace
}  // namespace varnock::app
