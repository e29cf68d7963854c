// The shell serving the test page under Xvfb: its scripts, worker and module run under the served
// policy; what the policy refuses never reaches the network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page's backend: records every request target, answers each with 200 and CORS, and keeps the
// body of the page's report.
class Backend {
 public:
  Backend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(VARNOCK_BACKEND_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~Backend() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return bound_; }

  std::optional<std::string> wait_report(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return report_.has_value(); });
    return report_;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[4096];
      std::size_t head_end = std::string::npos, need = 0;
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
        in.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
          auto at = in.find("Content-Length: ");
          if (at == std::string::npos) at = in.find("content-length: ");
          need = at != std::string::npos && at < head_end ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
        }
        if (head_end != std::string::npos && in.size() >= head_end + 4 + need) break;
      }
      std::string first = in.substr(0, in.find("\r\n"));
      std::string target = first.substr(first.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      const std::string answer =
          "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/javascript\r\n"
          "Content-Length: 31\r\nConnection: close\r\n\r\nglobalThis.__fromBackend = 1;\n\n";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
      std::lock_guard lock(mu_);
      if (first.rfind("OPTIONS", 0) == 0) continue;
      targets_.push_back(target);
      if (target == "/report" && head_end != std::string::npos) {
        report_ = in.substr(head_end + 4);
        cv_.notify_all();
      }
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> targets_;
  std::optional<std::string> report_;
};

// The shell under xvfb-run in a process group of its own, with a private home.
class Shell {
 public:
  explicit Shell(const fs::path& home) {
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    // Everything the child needs is made before fork: the test process has threads.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      if (name == "HOME" || name.rfind("XDG_", 0) == 0 || name == "LOCALAPPDATA" || name == "DISPLAY") continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    // The shell's self-updater stays on loopback, at a port where nothing listens.
    env.push_back("VARNOCK_ENGINE_UI_UPDATE_TRANSPORT=http://127.0.0.1:9");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", VARNOCK_PAGE_SHELL, nullptr};
    const int err = ::open((home / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (err >= 0) ::dup2(err, 2);
      ::execvpe(argv[0], const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    if (err >= 0) ::close(err);
  }
  ~Shell() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

bool has_violation(const varnock::Json& report, const std::string& directive, const std::string& blocked_prefix) {
  for (const auto& v : report["violations"]) {
    if (v.value("directive", "") == directive && v.value("blocked", "").rfind(blocked_prefix, 0) == 0) return true;
  }
  return false;
}

TEST(ServedPage, PolicyAllowsThePagesOwnCodeAndRefusesTheRest) {
  Backend backend;
  ASSERT_TRUE(backend.ok()) << "port " << VARNOCK_BACKEND_PORT << " is taken";
  const fs::path home = fs::temp_directory_path() / ("varnock-page-e2e-" + std::to_string(::getpid()));
  struct RemoveHome {
    fs::path path;
    ~RemoveHome() { fs::remove_all(path); }
  } remove_home{home};
  std::optional<std::string> text;
  {
    Shell shell(home);
    text = backend.wait_report(std::chrono::seconds(60));
  }
  ASSERT_TRUE(text.has_value()) << "the page never reported";
  std::optional<varnock::Json> parsed = varnock::parse_json_strict(*text);
  ASSERT_TRUE(parsed.has_value()) << *text;
  const varnock::Json& r = *parsed;
  SCOPED_TRACE(r.dump());
  const std::string origin = "http://127.0.0.1:" + std::to_string(VARNOCK_BACKEND_PORT);

  // The page's own scripts, its worker and its module run; string-to-code does not.
  EXPECT_EQ(r["mainScript"], "ran");
  EXPECT_EQ(r["engineProbe"], "5");
  EXPECT_EQ(r["evalProbe"], "refused");
  // Object.prototype is frozen before the page's scripts.
  EXPECT_EQ(r["prototypeProbe"], "frozen");
  EXPECT_EQ(r["shadowByAssignment"], "throws");
  EXPECT_EQ(r["shadowByDefinition"], "own own");
  // No backend folder is a script source, the embed-assets folder included.
  EXPECT_EQ(r["embedAssetsScript"], "failed");
  EXPECT_EQ(r["otherFolderScript"], "failed");
  EXPECT_TRUE(has_violation(r, "script-src-elem", origin + "/storage/v1/object/public/embed-assets/"));
  EXPECT_TRUE(has_violation(r, "script-src-elem", origin + "/storage/v1/object/public/other/"));
  // Connections: the backend and the local service, nothing else.
  EXPECT_EQ(r["backendFetch"], "ok 200");
  EXPECT_EQ(r["localServiceFetch"].get<std::string>().rfind("ok ", 0), 0u);
  EXPECT_EQ(r["otherHostFetch"], "failed");
  EXPECT_TRUE(has_violation(r, "connect-src", "http://localhost:"));
  // Images: data: addresses, not blob: ones, even though the document's own policy names blob:.
  EXPECT_EQ(r["dataImage"], "loaded");
  EXPECT_EQ(r["blobImage"], "failed");
  EXPECT_TRUE(has_violation(r, "img-src", "blob"));

  for (const std::string& target : backend.targets()) {
    EXPECT_EQ(target.find("probe.js"), std::string::npos) << "a refused script reached the network";
    EXPECT_EQ(target.find("elsewhere"), std::string::npos);
  }
}

}  // namespace
