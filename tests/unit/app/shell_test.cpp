#include "app/shell.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <new>
#include <stdexcept>

#include "app/shell_info.h"
#include "base/thread.h"
#include "platform/fake/fake_app.h"

namespace varnock::app {
namespace {

using platform::RunEvent;
using platform::fake::FakeAppBuilder;

TEST(RunShell, RegistersTheSevenHandlersInOrderThenRuns) {
  FakeAppBuilder builder;
  EXPECT_EQ(run_shell(builder), 0);
  EXPECT_EQ(builder.registrations,
            (std::vector<std::string>{"second_instance", "scheme:ravaradidira", "window_focus", "page_load", "invoke",
                                      "menu", "setup"}));
  EXPECT_EQ(builder.delivered, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::Exit}));
  ASSERT_TRUE(builder.app);
  EXPECT_TRUE(builder.app->window("main"));
}

TEST(RunShell, HandsTheConfigurationToTheFramework) {
  FakeAppBuilder builder;
  ASSERT_EQ(run_shell(builder, {"varnock", "--flag"}), 0);
  const platform::AppContext& context = builder.app->context;
  EXPECT_EQ(context.identifier, "app.zabrio.varnock.engine");
  EXPECT_EQ(context.args, (std::vector<std::string>{"varnock", "--flag"}));
  EXPECT_TRUE(context.freeze_prototype);
  EXPECT_FALSE(context.default_icon_png.empty());
  ASSERT_TRUE(context.serve_page);
  platform::PageResponse index = context.serve_page("/");
  EXPECT_EQ(index.status, 200);
  bool has_policy = false;
  for (const auto& [name, value] : index.headers) has_policy = has_policy || name == "Content-Security-Policy";
  EXPECT_TRUE(has_policy);
  ASSERT_TRUE(context.check_command);
  platform::CommandCall close{"window.close", Json::object(), "main", "main", "varnock-app://localhost/index.html"};
  EXPECT_EQ(context.check_command(close), "Command window.close not allowed by ACL");
  platform::CommandCall drag{platform::kStartDragCommand, Json::object(), "main", "main",
                             "varnock-app://localhost/index.html"};
  EXPECT_EQ(context.check_command(drag), std::nullopt);
}

TEST(RunShell, BuildsTheConfigurationOnANamedThreadWithAnEightMebibyteStack) {
  FakeAppBuilder builder;
  std::string thread_name;
  std::size_t stack = 0;
  bool other_thread = false;
  auto main_id = std::this_thread::get_id();
  int status = run_shell(builder, {}, [&] {
    thread_name = current_thread_name();
    other_thread = std::this_thread::get_id() != main_id;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return config::build_configuration(config::embedded_page_source());
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(thread_name, "varnock-config");
  EXPECT_GE(stack, kConfigurationStackBytes);
}

struct FailureCase {
  const char* name;
  std::function<void(FakeAppBuilder&)> arrange;
  std::function<config::ShellConfiguration()> configuration;
  const char* stderr_line;
};

TEST(RunShell, EndsWithStatus101WhenStartUpFails) {
  auto no_main = [] {
    auto c = config::build_configuration(config::embedded_page_source());
    c.windows.clear();
    return c;
  };
  const FailureCase cases[] = {
      {"build fails", [](FakeAppBuilder& b) { b.fail_build = "no display"; }, nullptr,
       "Varnock failed to start: no display\n"},
      {"configuration throws", [](FakeAppBuilder&) {},
       []() -> config::ShellConfiguration { throw std::bad_alloc(); },
       "The generated configuration failed during its creation.\n"},
      {"no main window in the configuration", [](FakeAppBuilder&) {}, no_main, ""},
  };
  for (const auto& c : cases) {
    FakeAppBuilder builder;
    c.arrange(builder);
    ::testing::internal::CaptureStderr();
    int status = run_shell(builder, {}, c.configuration);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101) << c.name;
    if (*c.stderr_line) {
      EXPECT_EQ(err, c.stderr_line) << c.name;
    }
  }
}

TEST(RunShell, NoWindowOrRunWhenTheBuildFails) {
  FakeAppBuilder builder;
  builder.fail_build = "guard failed";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_shell(builder), 101);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(builder.app);
  EXPECT_TRUE(builder.delivered.empty());
}

// Asks for exit with a code from inside the loop, as the menu's "Quit" or a window service would.
class ExitingBuilder : public FakeAppBuilder {
 public:
  explicit ExitingBuilder(int code) : code_(code) {}
  void setup(platform::SetupHook hook) override {
    FakeAppBuilder::setup([hook, code = code_](const platform::AppHandle& app) {
      Status s = hook(app);
      app->exit(code);
      return s;
    });
  }

 private:
  int code_;
};

TEST(RunShell, TheCodeThatEndsTheLoopIsTheStatus) {
  for (int code : {0, 3}) {
    ExitingBuilder builder(code);
    EXPECT_EQ(run_shell(builder), code);
    EXPECT_EQ(builder.delivered.back(), RunEvent::Exit);
  }
}

TEST(ShellMain, ArgumentsThatAreNotExactlyAnUpdateModeStartTheApp) {
  // No framework is installed in unit tests: reaching the application shows up as 101.
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"varnock", "--VARNOCK-UPDATE-HELPER"}, 101},
      {{"varnock", "--varnock-update-helperx"}, 101},
      {{"varnock", "x", "--varnock-update-helper"}, 101},
      {{"varnock"}, 101},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(shell_main(int(argv.size()), argv.data()), c.status) << c.args.back();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              version_text() + " starting\nVarnock failed to start: no application framework\n");
  }
}

}  // namespace
}  // namespace varnock::app
