/*
 * Runs the netctl binary as a child with its stdin, stdout and stderr on pipes, writes one JSON
 * line per request and reads one JSON reply line back. Each output stream keeps its own pending
 * buffer, so text past a newline survives until the next call. finish closes stdin and reaps the
 * child; the destructor kills and reaps any child still recorded, then closes the remaining
 * descriptors.
 */
#include "netctl_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace varnock::testing {

NetctlProcess::NetctlProcess(std::vector<std::string> args) {
  int in[2], out[2], err[2];
  // On a pipe failure no child is started and the descriptor members stay -1.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // argv points into path and args, which stay alive until execv replaces the process; the list
    // must end in nullptr.
    std::vector<char*> argv;
    std::string path = VARNOCK_NETCTL;
    argv.push_back(path.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's pipe ends are closed here, so reads see end-of-file once the child exits.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

NetctlProcess::~NetctlProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Returns a line already buffered, otherwise polls and appends reads until the deadline;
// end-of-file or a read error gives none.
std::optional<std::string> NetctlProcess::read_line(int fd, std::string& pending, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto pos = pending.find('\n'); pos != std::string::npos) {
      std::string line = pending.substr(0, pos);
      pending.erase(0, pos + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal interrupts poll; loop again with the remaining time recomputed.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::json> NetctlProcess::request(const std::string& route, const nlohmann::json& body,
                                                     std::chrono::milliseconds wait) {
  const std::string line = nlohmann::json{{"route", route}, {"body", body}}.dump() + "\n";
  if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
  auto reply = read_line(out_, out_pending_, wait);
  if (!reply) return std::nullopt;
  // Parsing without exceptions marks bad JSON as discarded, which becomes none.
  auto j = nlohmann::json::parse(*reply, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<std::string> NetctlProcess::error_line(std::chrono::milliseconds wait) {
  return read_line(err_, err_pending_, wait);
}

int NetctlProcess::finish(std::chrono::milliseconds wait) {
  ::close(in_);
  // Reset so the destructor does not close it a second time.
  in_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // On time-out pid_ stays set, so the destructor still kills the child.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// True when either variable is set to a non-empty value.
bool under_ci() {
  for (const char* name : {"CI", "CI_SWITCHES"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace varnock::testing
