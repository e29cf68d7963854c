/*
 * Doubles for child processes and process watches that never run anything. Spawned children count
 * as already exited; a watch answers at once with the scripted outcome.
 */
#include "platform/fake/fake_processes.h"

namespace varnock::platform::fake {
namespace {

class EndedChild final : public ChildProcess {
 public:
  explicit EndedChild(std::uint32_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return pid_; }
  Result<bool> has_exited() override { return true; }
  // Nothing to kill; wait reports exit code 0.
  void kill_and_wait() override {}
  Result<int> wait() override { return 0; }

 private:
  std::uint32_t pid_;
};

class ScriptedWatch final : public ProcessWatch {
 public:
  explicit ScriptedWatch(bool ends) : ends_(ends) {}
  // Answers at once whatever the wait: true for Ends, false for NeverEnds.
  Result<bool> wait_for_exit(std::chrono::milliseconds) override { return ends_; }

 private:
  bool ends_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> FakeProcesses::spawn(const ProcessSpec& spec) {
  std::lock_guard l(mu_);
  // A refused spawn is not recorded.
  if (fail_spawn_) return fail("spawn failed");
  spawned_.push_back(spec);
  // The pid is 10000 plus the count of recorded spawns: the first is 10001, the second 10002.
  return std::unique_ptr<ChildProcess>(new EndedChild(static_cast<std::uint32_t>(10000 + spawned_.size())));
}

Result<std::unique_ptr<ProcessWatch>> FakeProcesses::watch(std::uint32_t pid) {
  std::lock_guard l(mu_);
  // The pid is recorded even when the watch cannot be opened.
  watched_.push_back(pid);
  if (watch_ == WatchOutcome::CannotOpen) return fail("no such process");
  return std::unique_ptr<ProcessWatch>(new ScriptedWatch(watch_ == WatchOutcome::Ends));
}

Result<std::filesystem::path> FakeProcesses::current_executable() {
  std::lock_guard l(mu_);
  if (!exe_) return fail("no executable");
  return *exe_;
}

}  // namespace varnock::platform::fake
