/*
 * Starts and tracks child processes on Linux, and answers questions about the running program
 * through /proc. spawn builds posix_spawn file actions and attributes step by step. It then
 * returns a PosixChild, which stores the exit status once waitpid reports it, so later calls
 * answer from that stored value. watch opens a pid file descriptor for any process and returns a
 * PidfdWatch, which polls it until a deadline. current_executable and program_in_use both compare
 * files by device and inode rather than by name, so a renamed or replaced file is still matched
 * correctly.
 */
#include "platform/linux/posix_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

// Declared by hand because POSIX does not require a header to declare it. edited_environment reads
// the shell's current environment through it.
extern char** environ;

namespace varnock::platform::linux_impl {
namespace {

// Joins a short label and the text for an errno value into one message, for example "waitpid: No
// child processes".
std::string os_error(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  // Once a status is stored, the process has been reaped, so its pid is never passed to waitpid
  // again. WNOHANG makes the call return 0 at once while the child still runs.
  Result<bool> has_exited() override {
    if (status_) return true;
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid_, &st, WNOHANG); while (r < 0 && errno == EINTR);
    if (r < 0) return fail(os_error("waitpid", errno));
    if (r == 0) return false;
    status_ = decode(st);
    return true;
  }

  // SIGKILL cannot be caught, so the wait that follows ends once the kernel has stopped the child.
  // The wait also reaps the child, so it does not stay a zombie.
  void kill_and_wait() override {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
  }

  Result<int> wait() override {
    if (status_) return *status_;
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid_, &st, 0); while (r < 0 && errno == EINTR);
    if (r < 0) return fail(os_error("waitpid", errno));
    status_ = decode(st);
    return *status_;
  }

 private:
  // A normal exit gives its code. Death by a signal follows the shell convention of 128 plus the
  // signal number, so SIGKILL (9) gives 137. Any other status gives -1.
  static int decode(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
  }
  pid_t pid_;
  std::optional<int> status_;
};

// A pid file descriptor becomes readable when its process ends, so POLLIN means the process
// exited. This works for processes that are not children of the shell.
class PidfdWatch final : public ProcessWatch {
 public:
  explicit PidfdWatch(int fd) : fd_(fd) {}
  Result<bool> wait_for_exit(std::chrono::milliseconds limit) override {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // If the deadline has already passed, the timeout is clamped to 0, which makes one last
      // check without blocking.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{fd_.get(), POLLIN, 0};
      // The timeout is capped at 1 << 30 ms so that it fits poll's int argument. A longer limit
      // simply loops and polls again until the deadline.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (r > 0) return true;
      if (r == 0) return false;
      // After an interrupted poll the loop recomputes how much time is left, so the total wait
      // still ends at the original deadline.
      if (errno != EINTR) return fail(os_error("poll", errno));
    }
  }

 private:
  Fd fd_;
};

// An entry is dropped when its name, the text before the first "=", equals any of the names in
// unset. An entry with no "=" is compared as a whole.
std::vector<std::string> edited_environment(const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    bool drop = false;
    for (const auto& u : unset) drop = drop || u == name;
    if (!drop) env.push_back(std::move(entry));
  }
  return env;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> PosixProcesses::spawn(const ProcessSpec& spec) {
  int out_fd = -1;
  if (spec.output_file) {
    // The file is opened for appending and created with mode 0600 if needed. It is refused if it
    // is a symbolic link. O_CLOEXEC applies only to the shell's own copy; descriptors 1 and 2 made
    // by dup2 in the child do not inherit it.
    out_fd = ::open(spec.output_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out_fd < 0) return fail(os_error("open output", errno));
  }
  // The Fd owns the shell's copy of the output descriptor and closes it on every return. By then
  // the child has its own duplicates.
  Fd out(out_fd);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return fail("posix_spawn_file_actions_init failed");
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail("posix_spawnattr_init failed");
  }
  // Each step runs only while rc is still 0, so the first failure skips every later step and is
  // reported once, after cleanup. Standard input always reads from /dev/null.
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && out.get() >= 0) {
    rc = posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out.get(), 2);
  } else if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors the shell holds (sockets, the display) must not leak into a program that outlives it.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && !spec.working_dir.empty())
    rc = posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir.c_str());

  // A new session so the child survives the shell's terminal or session ending; signals back to
  // their defaults because the event loop's thread may block or ignore some.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // SIGKILL and SIGSTOP are removed from the set because their actions cannot be changed.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv and envp point into these string vectors, so the vectors must stay alive until
  // posix_spawn has returned. argv[0] is the program path.
  std::vector<std::string> args_store;
  args_store.push_back(spec.program.string());
  for (const auto& a : spec.args) args_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_store = edited_environment(spec.unset_env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  // Both objects are destroyed whether or not the earlier steps succeeded. posix_spawn reports its
  // error as a return value rather than through errno, which is why rc is passed to os_error.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error("posix_spawn", rc));
  return std::unique_ptr<ChildProcess>(new PosixChild(pid));
}

Result<std::unique_ptr<ProcessWatch>> PosixProcesses::watch(std::uint32_t pid) {
  // Pid 0 is refused, and so is any pid that does not fit a positive pid_t.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return fail("no such process");
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return fail(os_error("pidfd_open", errno));
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<ProcessWatch>(new PidfdWatch(static_cast<int>(fd)));
}

std::uint32_t PosixProcesses::current_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The identity check covers a link whose target has since been replaced by a different file: in
// that case the mark is removed when present, and otherwise the text is returned as it stands.
std::optional<std::filesystem::path> program_path_from_link(const std::string& link, const struct stat& running) {
  if (link.empty() || link.front() != '/') return std::nullopt;
  struct stat named;
  if (::stat(link.c_str(), &named) == 0 && named.st_dev == running.st_dev && named.st_ino == running.st_ino)
    return std::filesystem::path(link);
  // The kernel marks a program file that was unlinked (or had another renamed over it) while it ran;
  // the name it ran under is the text before the mark.
  constexpr std::string_view mark = " (deleted)";
  // For example, "/opt/app/varnock (deleted)" gives "/opt/app/varnock". The size test requires
  // some text before the mark.
  if (link.size() > mark.size() && link.ends_with(mark))
    return std::filesystem::path(link.substr(0, link.size() - mark.size()));
  return std::filesystem::path(link);
}

Result<std::filesystem::path> PosixProcesses::current_executable() {
  // Taken once, at the first call (the start of the program): the installation is where the program
  // was started from, whatever later happens to that file or its folders.
  static const std::optional<std::filesystem::path> started_from = [] () -> std::optional<std::filesystem::path> {
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
    struct stat running;
    // stat through /proc/self/exe reaches the running file itself, even after its name was
    // removed. This gives the identity that the link text is checked against.
    if (ec || ::stat("/proc/self/exe", &running) != 0) return std::nullopt;
    return program_path_from_link(link.string(), running);
  }();
  if (!started_from) return fail("the running program's file cannot be found");
  return *started_from;
}

// The path is returned without any check that it exists.
Result<std::filesystem::path> PosixProcesses::running_image() { return std::filesystem::path("/proc/self/exe"); }

bool PosixProcesses::program_in_use(const std::filesystem::path& program) {
  // The file's identity, not its name: a program keeps running from a file that was renamed.
  struct stat want;
  if (::stat(program.c_str(), &want) != 0) return false;
  std::error_code ec;
  // An error while reading /proc ends the scan, and the function then answers false.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the all-digit entries of /proc are processes. Other entries are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st;
    // Processes of other users cannot be read, and cannot run a file in this user's private folder.
    if (::stat((it->path() / "exe").c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
      return true;
  }
  return false;
}

}  // namespace varnock::platform::linux_impl
