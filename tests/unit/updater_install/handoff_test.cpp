// The hand-off with real child processes: a small script stands in for the helper copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "install_fixture.h"
#include "platform/linux/posix_processes.h"
#include "updater/install_journal.h"
#include "updater/install_location.h"

namespace varnock::updater::testing {
namespace {

// Real processes, but "the running program" is the given script.
class ScriptProcesses final : public platform::Processes {
 public:
  explicit ScriptProcesses(fs::path script) : script_(std::move(script)) {}
  Result<std::unique_ptr<platform::ChildProcess>> spawn(const platform::ProcessSpec& spec) override {
    ++spawns;
    return real_.spawn(spec);
  }
  Result<std::unique_ptr<platform::ProcessWatch>> watch(std::uint32_t pid) override { return real_.watch(pid); }
  std::uint32_t current_pid() override { return real_.current_pid(); }
  Result<fs::path> current_executable() override { return script_; }
  Result<fs::path> running_image() override { return script_; }
  bool program_in_use(const fs::path& program) override { return real_.program_in_use(program); }
  int spawns = 0;

 private:
  platform::linux_impl::PosixProcesses real_;
  fs::path script_;
};

class HandOff : public InstallFixture {
 protected:
  HandOff() { runs_programs_ = true; }
  void use_helper_script(const std::string& body) {
    script = root / "helper.sh";
    write_file(script, "#!/bin/sh\n" + body);
    fs::permissions(script, fs::perms::owner_all);
    procs_ = std::make_shared<ScriptProcesses>(script);
    platform::install_processes(procs_);
    fs::create_directories(staged);
    fs::create_directories(app);
    update_delays().handoff_limit = std::chrono::milliseconds(400);
    update_delays().handoff_poll = std::chrono::milliseconds(10);
  }
  Result<void, UpdateError> hand_off() { return hand_off_to_update_helper(app, staged, previous, staging); }
  std::vector<fs::path> helper_copies() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(updater))
      if (e.path().filename().string().rfind("helper-", 0) == 0 && e.path() != helper) out.push_back(e.path());
    return out;
  }
  fs::path script;
  std::shared_ptr<ScriptProcesses> procs_;
};

TEST_F(HandOff, HelperThatTakesOverGetsItsSixArgumentsAndALogLine) {
  use_helper_script(
      "printf '%s\\n' \"$@\" > \"$6/args\"\n"
      "printf '%s' \"${VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER-unset}|$(pwd)\" > \"$6/env\"\n"
      "echo from-helper\n"
      "printf ready > \"$6/helper-ready\"\n");
  ScopedEnv answer("VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER", "install");
  write_tree(previous, kOlderRelease);
  ASSERT_TRUE(hand_off().ok());

  const std::string pid = pid_text(procs_->current_pid());
  EXPECT_EQ(read_file(staging / "args"), "--varnock-update-helper\n" + pid + "\n" + app.string() + "\n" +
                                             staged.string() + "\n" + previous.string() + "\n" + staging.string() + "\n");
  EXPECT_EQ(read_file(staging / "env"), "unset|" + updater.string());

  auto copies = helper_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(), std::regex("helper-" + pid + "-[0-9a-f]{32}\\.exe")));
  EXPECT_EQ(read_file(copies[0]), read_file(script));

  auto journal = deserialize_journal(read_file(staging / "transaction.json"));
  ASSERT_TRUE(journal.ok());
  EXPECT_EQ(*journal, (Journal{app, staged, previous, true, 0}));

  const std::string log = read_file(updater / "helper.log");
  EXPECT_TRUE(std::regex_match(log, std::regex("updater handoff: time=[0-9]+ version=0\\.1\\.48 parent=" + pid +
                                               "\n(from-helper\n)?")))
      << log;
}

TEST_F(HandOff, HelperThatEndsAtOnceFails) {
  use_helper_script("exit 3\n");
  auto start = std::chrono::steady_clock::now();
  auto r = hand_off();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::io());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

TEST_F(HandOff, HelperThatNeverReportsIsKilledAtTheLimit) {
  use_helper_script("echo $$ > \"$6/pid\"\nexec sleep 30\n");
  auto r = hand_off();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::io());
  auto pid = std::stoi(read_file(staging / "pid"));
  EXPECT_NE(::kill(pid, 0), 0) << "the helper still runs";
}

TEST_F(HandOff, LinkedLogFailsBeforeAnythingStarts) {
  use_helper_script("printf ready > \"$6/helper-ready\"\n");
  write_file(root / "elsewhere.log", "");
  fs::create_symlink(root / "elsewhere.log", updater / "helper.log");
  auto r = hand_off();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::io());
  EXPECT_EQ(procs_->spawns, 0);
  EXPECT_EQ(read_file(root / "elsewhere.log"), "");
}

TEST_F(HandOff, EachHandOffUsesItsOwnHelperCopy) {
  use_helper_script("printf ready > \"$6/helper-ready\"\n");
  ASSERT_TRUE(hand_off().ok());
  fs::remove(staging / "helper-ready");
  ASSERT_TRUE(hand_off().ok());
  EXPECT_EQ(helper_copies().size(), 2u);
}

}  // namespace
}  // namespace varnock::updater::testing
