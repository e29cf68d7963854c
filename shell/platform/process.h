#pragma once
// Child processes and waiting for other processes. linux/ starts programs with posix_spawn in a session
// of their own and waits on pid file descriptors; fake/ records what was started for tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace varnock::platform {

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;          // after the program itself
  std::filesystem::path working_dir;      // empty: the caller's
  std::vector<std::string> unset_env;     // removed from a copy of the caller's environment
  // Standard output and error are appended to this file (opened without following a link);
  // none: the null device. Standard input is always the null device.
  std::optional<std::filesystem::path> output_file;
};

// A started child. Dropping it neither waits for nor stops the child.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Whether the child has ended, without waiting.
  virtual Result<bool> has_exited() = 0;
  // Kills the child and waits until it has ended.
  virtual void kill_and_wait() = 0;
  // Waits until the child has ended; answers its exit status (128 + signal when killed).
  virtual Result<int> wait() = 0;
};

// A process watched by its id, opened before it may end so a reused id cannot stand in for it.
class ProcessWatch {
 public:
  virtual ~ProcessWatch() = default;
  // Answers true once the process has ended, false when `limit` passed first.
  virtual Result<bool> wait_for_exit(std::chrono::milliseconds limit) = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  virtual Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& spec) = 0;
  virtual Result<std::unique_ptr<ProcessWatch>> watch(std::uint32_t pid) = 0;
  virtual std::uint32_t current_pid() = 0;
  // The path the running program was started from (its installation), also after that file was
  // replaced or removed.
  virtual Result<std::filesystem::path> current_executable() = 0;
  // A path that opens the running program's own bytes, whatever now lies at its path.
  virtual Result<std::filesystem::path> running_image() = 0;
  // Whether some process of this user is running the program file `program`.
  virtual bool program_in_use(const std::filesystem::path& program) = 0;
};

// The process-wide instance installed at start-up (or by a test).
std::shared_ptr<Processes> processes();
void install_processes(std::shared_ptr<Processes> impl);

}  // namespace varnock::platform
