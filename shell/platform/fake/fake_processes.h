/*
 * Fakes the process services with test-set answers. spawn, watch and current_executable live in
 * the matching source file; the rest is inline. Every control except set_pid takes the mutex.
 */
#pragma once
// Processes for tests: records every start, answers what the test sets, starts nothing.
#include <mutex>
#include <set>

#include "platform/process.h"

namespace varnock::platform::fake {

class FakeProcesses final : public Processes {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& spec) override;
  Result<std::unique_ptr<ProcessWatch>> watch(std::uint32_t pid) override;
  std::uint32_t current_pid() override { return pid_; }
  Result<std::filesystem::path> current_executable() override;
  // The running image is the same path as the current executable, so both fail until
  // set_executable is called.
  Result<std::filesystem::path> running_image() override { return current_executable(); }
  bool program_in_use(const std::filesystem::path& program) override {
    std::lock_guard l(mu_);
    // A program counts as in use only on an exact path match with one passed to set_in_use.
    return in_use_.count(program) > 0;
  }

  // Test controls.
  void set_pid(std::uint32_t pid) { pid_ = pid; }
  void set_executable(std::filesystem::path exe) { std::lock_guard l(mu_); exe_ = std::move(exe); }
  void set_in_use(std::filesystem::path program) { std::lock_guard l(mu_); in_use_.insert(std::move(program)); }
  void fail_spawn(bool on) { std::lock_guard l(mu_); fail_spawn_ = on; }
  // What a watched process does: end at once (default), never end, or cannot be opened.
  enum class WatchOutcome { Ends, NeverEnds, CannotOpen };
  void set_watch_outcome(WatchOutcome o) { std::lock_guard l(mu_); watch_ = o; }
  std::vector<ProcessSpec> spawned() const { std::lock_guard l(mu_); return spawned_; }
  std::vector<std::uint32_t> watched() const { std::lock_guard l(mu_); return watched_; }

 private:
  mutable std::mutex mu_;
  std::uint32_t pid_ = 4242;
  // Empty by default, so current_executable fails until a test sets it.
  std::optional<std::filesystem::path> exe_;
  bool fail_spawn_ = false;
  // Ends by default, so each watch answers true at once.
  WatchOutcome watch_ = WatchOutcome::Ends;
  std::vector<ProcessSpec> spawned_;
  std::vector<std::uint32_t> watched_;
  std::set<std::filesystem::path> in_use_;
};

}  // namespace varnock::platform::fake
