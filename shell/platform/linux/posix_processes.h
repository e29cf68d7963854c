#pragma once
// Processes over posix_spawn (each child in a new session) and pid file descriptors.
#include "platform/process.h"

namespace varnock::platform::linux_impl {

class PosixProcesses final : public Processes {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& spec) override;
  Result<std::unique_ptr<ProcessWatch>> watch(std::uint32_t pid) override;
  std::uint32_t current_pid() override;
  Result<std::filesystem::path> current_executable() override;
  bool program_in_use(const std::filesystem::path& program) override;
};

}  // namespace varnock::platform::linux_impl
