#pragma once
// Processes over posix_spawn (each child in a new session) and pid file descriptors.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/process.h"

namespace varnock::platform::linux_impl {

class PosixProcesses final : public Processes {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& spec) override;
  Result<std::unique_ptr<ProcessWatch>> watch(std::uint32_t pid) override;
  std::uint32_t current_pid() override;
  Result<std::filesystem::path> current_executable() override;
  Result<std::filesystem::path> running_image() override;
  bool program_in_use(const std::filesystem::path& program) override;
};

// The program's path from the text of /proc/self/exe and the identity of the running file: the text
// itself when it names that file, else the text without the kernel's " (deleted)" mark.
std::optional<std::filesystem::path> program_path_from_link(const std::string& link, const struct stat& running);

}  // namespace varnock::platform::linux_impl
