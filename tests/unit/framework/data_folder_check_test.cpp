// What the start's check of the website-data folder costs: the system calls it makes, counted by
// tracing a child process that runs it, do not grow with what the folder holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/linux/gtk_app.h"
#include "support/temp_dir.h"

namespace varnock::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

// The system calls `work` makes in a traced child, after an untraced first run (what a process
// does once, such as reading the name of its home, is not the work's cost); none when the child
// cannot be traced. The child's status is the work's: 0 when it answered true.
struct Counted {
  long calls = 0;
  int status = -1;
};
std::optional<Counted> system_calls_of(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(100);
    ::raise(SIGSTOP);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return std::nullopt;  // not traced
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  long stops = 0;
  int signal = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
    if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    signal = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) ++stops;  // entry and exit of each call
    else if (WSTOPSIG(status) != SIGSTOP) signal = WSTOPSIG(status);
  }
  return Counted{stops / 2, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

TEST(DataFolderCheck, AFolderOfTwentyThousandFilesCostsNoMoreThanAnEmptyOne) {
  const fs::path base = varnock::testing::make_temp_folder("varnock-data-check");
  ASSERT_FALSE(base.empty());
  const fs::path empty = base / "a" / "app.zabrio.varnock.engine";
  const fs::path full = base / "b" / "app.zabrio.varnock.engine";
  fs::create_directories(empty);
  // As a long-used folder holds them: the webview's stores, the updater's, and what else lies there.
  for (const char* sub : {"", "localstorage", "databases/indexeddb/v1", "Updater/previous", "lost+found"})
    fs::create_directories(full / sub);
  int made = 0;
  for (const char* sub : {"", "localstorage", "databases/indexeddb/v1", "Updater/previous", "lost+found"})
    for (int i = 0; i < 4000; ++i, ++made) std::ofstream(full / sub / std::to_string(i));
  ASSERT_EQ(made, 20000);

  const auto on_empty = system_calls_of([&] { return !why_data_folder_is_unusable(empty.string()); });
  const auto on_full = system_calls_of([&] { return !why_data_folder_is_unusable(full.string()); });
  if (!on_empty || !on_full) {
    fs::remove_all(base);
    GTEST_SKIP() << "this process cannot trace its children";
  }
  EXPECT_EQ(on_empty->status, 0);
  EXPECT_EQ(on_full->status, 0);
  EXPECT_GT(on_empty->calls, 0);
  EXPECT_LE(on_full->calls, on_empty->calls);
  fs::remove_all(base);
}

}  // namespace
}  // namespace varnock::platform::linux_impl
