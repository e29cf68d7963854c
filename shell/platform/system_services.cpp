#include <mutex>

#include "platform/autostart.h"
#include "platform/process.h"

namespace varnock::platform {
namespace {

// Stand-ins until the platform is installed: every request fails, nothing is touched.
class NoProcesses final : public Processes {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec&) override { return fail("no process support installed"); }
  Result<std::unique_ptr<ProcessWatch>> watch(std::uint32_t) override { return fail("no process support installed"); }
  std::uint32_t current_pid() override { return 0; }
  Result<std::filesystem::path> current_executable() override { return fail("no process support installed"); }
  Result<std::filesystem::path> running_image() override { return fail("no process support installed"); }
  // Unknown counts as in use: nothing is removed on a guess.
  bool program_in_use(const std::filesystem::path&) override { return true; }
};

class NoAutostart final : public Autostart {
 public:
  Status add(const std::string&, const std::vector<std::string>&) override { return fail("no autostart support installed"); }
  Status remove(const std::string&) override { return fail("no autostart support installed"); }
};

// One lock guards both slots.
std::mutex g_mu;
std::shared_ptr<Processes> g_processes;
std::shared_ptr<Autostart> g_autostart;

}  // namespace

std::shared_ptr<Processes> processes() {
  std::lock_guard l(g_mu);
  if (!g_processes) g_processes = std::make_shared<NoProcesses>();
  return g_processes;
}

void install_processes(std::shared_ptr<Processes> impl) {
  std::lock_guard l(g_mu);
  g_processes = std::move(impl);
}

std::shared_ptr<Autostart> autostart() {
  std::lock_guard l(g_mu);
  if (!g_autostart) g_autostart = std::make_shared<NoAutostart>();
  return g_autostart;
}

void install_autostart(std::shared_ptr<Autostart> impl) {
  std::lock_guard l(g_mu);
  g_autostart = std::move(impl);
}

}  // namespace varnock::platform
