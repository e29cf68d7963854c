#include "release/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace varnock::release {

namespace {

// What the keeper and the program tell the command over their report pipe.
struct Report {
  enum Kind : int { kNotStarted = 1, kWaitStatus = 2 } kind;
  int value;  // errno, or the status waitpid gave
};

// The signals that end a program early: they reach the keeper, which waits for them.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, s);
  return set;
}

// `name` as execvp finds it: a name with a slash as it is, else the first executable file of that
// name in a folder on PATH. Empty when there is none.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string folders = path ? path : "/bin:/usr/bin";
  for (std::size_t at = 0; at <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', at), folders.size());
    const std::string folder = end > at ? folders.substr(at, end - at) : std::string(".");
    const std::string candidate = folder + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

void write_report(int fd, Report::Kind kind, int value) {
  const Report r{kind, value};
  (void)!::write(fd, &r, sizeof r);
}

// SIGKILL to every child the keeper has; its grandchildren come to it (it adopts orphans) and are
// killed on a later round. Reads the list without allocating: the keeper is a fork of a process
// that may have had other threads.
void kill_children() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[512];
  long pid = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
      } else {
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::close(fd);
}

// Ends everything below the keeper, however deep and whatever its process group, and waits until
// all of it is gone: each round kills the keeper's children, whose own children it then adopts.
void end_all() {
  for (;;) {
    kill_children();
    if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) return;
  }
}

[[noreturn]] void keep(pid_t command, const std::string& path, char* const* argv, int out_fd, int report_fd,
                       int other_fd, const sigset_t& original_mask) {
  // The ending signals are blocked (the command blocked them before the fork): they wait for
  // sigwaitinfo below. SIGCHLD must not be ignored, or children would vanish unwaited.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (other_fd >= 0) ::close(other_fd);
  if (::getppid() != command) ::_exit(127);  // the command died before the keeper could watch it
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    if (out_fd != STDOUT_FILENO && ::dup2(out_fd, STDOUT_FILENO) < 0) {
      write_report(report_fd, Report::kNotStarted, errno);
      ::_exit(127);
    }
    ::execve(path.c_str(), argv, environ);
    write_report(report_fd, Report::kNotStarted, errno);
    ::_exit(127);
  }
  if (child < 0) {
    write_report(report_fd, Report::kNotStarted, errno);
    ::_exit(127);
  }
  // The program stays in the command's process group, the terminal's job: Ctrl-C and Ctrl-Z reach
  // it as they reach the command. The keeper leaves it, so that a kill of the whole job
  // (kill -9 %1) leaves it standing to end what left the group. It leaves the session too: a parent
  // in another group of the same session would make each exit of the program a hang-up of the
  // command's whole group wherever that group is orphaned and has a stopped member (a runner whose
  // parent is gone, strace starting a child), as the kernel ends orphaned stopped jobs.
  ::setsid();
  if (out_fd > STDERR_FILENO) ::close(out_fd);

  const sigset_t waited = ending_signals();
  for (;;) {
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (ended == child) {
        end_all();
        write_report(report_fd, Report::kWaitStatus, status);
        ::_exit(0);
      }
    }
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&waited, &info);
    if (signal > 0 && signal != SIGCHLD) {
      end_all();
      ::_exit(128 + signal);
    }
  }
}

// Starts `args` under a keeper with its standard output on `out_fd`; `other_fd`, when not -1, is
// closed in the keeper (the command's own end of an output pipe). The caller waits with `finish`.
struct Started {
  pid_t keeper = -1;
  int report_fd = -1;
  int start_error = 0;
};

Started start(const std::vector<std::string>& args, int out_fd, int other_fd) {
  Started s;
  const std::string path = find_program(args.at(0));
  if (path.empty()) {
    s.start_error = ENOENT;
    return s;
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    s.start_error = errno;
    return s;
  }
  const sigset_t ending = ending_signals();
  sigset_t original;
  ::pthread_sigmask(SIG_BLOCK, &ending, &original);
  const pid_t command = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    ::close(report[0]);
    keep(command, path, argv.data(), out_fd, report[1], other_fd, original);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &original, nullptr);
  ::close(report[1]);
  if (keeper < 0) {
    ::close(report[0]);
    s.start_error = fork_error;
    return s;
  }
  s.keeper = keeper;
  s.report_fd = report[0];
  return s;
}

// Waits for the keeper; the program's exit status, or -1 (`s.start_error` says when it never ran).
int finish(Started& s) {
  if (s.keeper < 0) return -1;
  int status = -1;
  Report r{};
  ssize_t n;
  while ((n = ::read(s.report_fd, &r, sizeof r)) == sizeof r || (n < 0 && errno == EINTR)) {
    if (n < 0) continue;
    if (r.kind == Report::kNotStarted) s.start_error = r.value;
    if (r.kind == Report::kWaitStatus) status = WIFEXITED(r.value) ? WEXITSTATUS(r.value) : -1;
  }
  ::close(s.report_fd);
  while (::waitpid(s.keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
  return s.start_error != 0 ? -1 : status;
}

std::string not_started(const std::string& program, int error) {
  if (error == ENOENT) return program + " not found";
  return program + " cannot be started (" + std::strerror(error) + ")";
}

}  // namespace

Result<void, std::string> run_program(const std::vector<std::string>& args) {
  Started s = start(args, STDERR_FILENO, -1);
  const int status = finish(s);
  if (s.start_error != 0) return fail(not_started(args[0], s.start_error));
  if (status != 0) return fail(args[0] + std::string(" ") + (args.size() > 1 ? args[1] : "") + " failed");
  return {};
}

ProgramOutput program_output(const std::vector<std::string>& args, std::size_t cap) {
  ProgramOutput out;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.start_error = errno;
    return out;
  }
  Started s = start(args, pipe_fds[1], pipe_fds[0]);
  ::close(pipe_fds[1]);
  char buffer[4096];
  ssize_t n;
  // Read to the end (a child left writing into a full pipe would never end), keep the first `cap`.
  while (s.keeper > 0 && ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0 && out.output.size() < cap) out.output.append(buffer, std::min(static_cast<std::size_t>(n), cap - out.output.size()));
  }
  ::close(pipe_fds[0]);
  out.status = finish(s);
  out.start_error = s.start_error;
  return out;
}

}  // namespace varnock::release
