// What a release is built from and what it leaves running: the commit alone, whatever else the
// checkout holds; a build folder of the command's own, one release at a time in it; a release ended
// by a signal ends its build with it; a prompt ended by a signal gives the terminal back as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <pty.h>

#include <chrono>
#include <functional>
#include <optional>

#include "base/digest.h"
#include "release/build_folder.h"
#include "release/catalog_writer.h"
#include "release_fixture.h"
#include "support/waits.h"

namespace varnock::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint64_t now() { return updater::unix_time_now(); }

void expect_one_line_naming(const std::string& err, const std::string& reason) {
  EXPECT_NE(err.find(reason), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

class ReleaseBuildTest : public ReleaseWorld {
 protected:
  void commit(const std::string& message) {
    ASSERT_EQ(git({"add", "-A"}), 0);
    ASSERT_EQ(git({"-c", "user.name=M", "-c", "user.email=m@example.test", "commit", "-q", "-m", message}), 0);
  }
  // Releases 0.1.4 into a site of its own; the archive's bytes.
  std::string release_into(const std::string& site, const release::ProgramBuilder& build) {
    PassphrasePipe pipe(kPassphrase);
    auto r = request("0.1.4", now());
    r.site = root_ / site;
    r.passphrase_fd = pipe.fd();
    std::ostringstream out, err;
    EXPECT_EQ(release::run_release(r, build, out, err), 0) << err.str();
    auto offer = release::read_catalog_offer(read_file(release::site_catalog_path(r.site, lane())));
    return offer ? read_file(release::site_archive_path(r.site, *offer)) : std::string();
  }
};

// One version of one commit is one archive, from one build folder kept between releases: nothing
// untracked, ignored or edited meanwhile reaches it, and nothing the commit no longer holds.
TEST_F(ReleaseBuildTest, WhatTheCheckoutHoldsBesideItsCommitNeverShips) {
  write_file(source_ / ".gitignore", "/page/node_modules/\n");
  fs::create_directories(source_ / "page");
  write_file(source_ / "page" / "index.html", "<p>tiles</p>\n");
  commit("page");
  const std::string clean = release_into("site-clean", builder());
  ASSERT_NE(clean.find(":<p>tiles</p>"), std::string::npos) << "the stand-in build embeds the page";

  struct Case {
    const char* name;
    std::function<void()> change;
    bool same_as_clean;
    std::function<void()> during_build = [] {};
  };
  const Case cases[] = {
      {"a file git ignores under page/",
       [&] {
         fs::create_directories(source_ / "page" / "node_modules" / "x");
         write_file(source_ / "page" / "node_modules" / "x" / "index.js", "module.exports = 1;\n");
       },
       true},
      {"a file the next commit adds", [&] { write_file(source_ / "page" / "extra.js", "1;\n"); commit("extra"); }, false},
      {"that file gone in the commit after", [&] { fs::remove(source_ / "page" / "extra.js"); commit("no extra"); }, true},
      {"the page edited while the build runs", [] {}, true,
       [&] { write_file(source_ / "page" / "index.html", "<p>edited meanwhile</p>\n"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    ASSERT_EQ(release::program_output({"git", "-C", source_.string(), "status", "--porcelain"}, 4096).output, "");
    release::ProgramBuilder build = [&](const release::BuildRequest& b) {
      c.during_build();
      return builder()(b);
    };
    const std::string archive = release_into("site-" + std::to_string(++n), build);
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(archive == clean, c.same_as_clean) << "sha256 " << to_hex(sha256(archive)) << ", without the change " << to_hex(sha256(clean));
    // The edit made meanwhile is undone, so that the next case starts from the commit.
    if (git({"diff", "--quiet"}) != 0) git({"checkout", "--", "."});
  }
}

// A build folder or a key file's folder that another account could change is refused, with what
// mends it, before anything is asked or written.
TEST_F(ReleaseBuildTest, AFolderAnotherAccountCouldChangeIsRefusedWithItsMend) {
  struct Case {
    const char* name;
    fs::perms mode;
    std::string reason;
  };
  const Case cases[] = {
      {"writable by every user", fs::perms(0777), " is writable by every user: no other account may change it (chmod go-w "},
      {"sticky and writable by every user", fs::perms(01777),
       " is writable by every user, who may make what is gone from it again: no other account may change it (chmod go-w "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / "open";
    fs::create_directory(folder);
    fs::permissions(folder, c.mode);

    auto r = request("0.1.4", now());
    r.build_dir = folder;
    auto run = release(r);
    EXPECT_EQ(run.status, 1);
    expect_one_line_naming(run.err, "the build folder " + folder.string() + c.reason + folder.string() + ")");
    EXPECT_EQ(builds_, 0);
    EXPECT_TRUE(fs::is_empty(folder));

    PassphrasePipe pipe(kPassphrase);
    std::ostringstream out, err;
    EXPECT_EQ(release::run_keygen({folder / "release.key", pipe.fd()}, out, err, kCheapCost), 1);
    expect_one_line_naming(err.str(), "the key file's folder " + folder.string() + c.reason + folder.string() + ")");
    EXPECT_TRUE(fs::is_empty(folder));
    char unread = 0;
    EXPECT_EQ(::read(pipe.fd(), &unread, 1), 1) << "the passphrase was asked for";
    fs::remove_all(folder);
  }

  // The lock file in a folder of the user's: one another account may open could be held for ever.
  const fs::path build_dir = root_ / "build";
  const fs::path lock = build_dir / release::kBuildLockName;
  fs::create_directory(build_dir);
  write_file(lock, "");
  fs::permissions(lock, fs::perms(0604));
  auto r = request("0.1.4", now());
  r.build_dir = build_dir;
  auto run = release(r);
  EXPECT_EQ(run.status, 1);
  expect_one_line_naming(run.err, "the build folder's lock file " + lock.string() +
                                      " is readable by every user: no other account may open it (chmod 600)");
}

// The command as a maintainer starts it, with a stand-in cmake first on its PATH; the passphrase on
// descriptor 3. Its pid.
pid_t start_command(const std::vector<std::string>& args, const fs::path& path_first, const fs::path& log) {
  int pass[2];
  if (::pipe2(pass, O_CLOEXEC) != 0) return -1;
  const std::string line = std::string(kPassphrase) + "\n";
  if (::write(pass[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
  ::close(pass[1]);
  std::vector<std::string> argv{VARNOCK_RELEASE_COMMAND};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  const std::string path = "PATH=" + path_first.string() + ":" + ::getenv("PATH");
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // a job of its own, as a shell starts it
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (pass[0] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(pass[0], 3);
    }
    ::putenv(const_cast<char*>(path.c_str()));
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(pass[0]);
  return pid;
}

// Whether `pid` has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t at = stat.rfind(')');
  return at == std::string::npos || at + 2 >= stat.size() || stat[at + 2] == 'Z';
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> pids;
  std::istringstream in(read_file(file));
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// Killed or interrupted during the build, the release ends the build with it: the cmake, the ninja
// it started and one that left their process group. Its build folder is refused to a second release
// meanwhile, and is free only once all of them are gone.
TEST_F(ReleaseBuildTest, AnEndingSignalEndsTheBuildAndOnlyThenFreesTheBuildFolder) {
  const fs::path bin = root_ / "bin";
  const fs::path pids = root_ / "build-pids";
  fs::create_directories(bin);
  write_file(bin / "cmake", "#!/bin/sh\necho $$ >> " + pids.string() + "\nninja &\nsetsid ninja &\nwait\n");
  write_file(bin / "ninja", "#!/bin/sh\necho $$ >> " + pids.string() + "\nexec sleep 300\n");
  fs::permissions(bin / "cmake", fs::perms(0755));
  fs::permissions(bin / "ninja", fs::perms(0755));
  const fs::path build_dir = root_ / "build";
  auto args = [&](const std::string& site) {
    return std::vector<std::string>{"release", "--version", "0.1.4", "--key", key_file_.string(), "--functions-host", kFunctionsHost,
                                    "--downloads-host", kDownloadsHost, "--site", (root_ / site).string(), "--source",
                                    source_.string(), "--build-dir", build_dir.string(), "--passphrase-fd", "3"};
  };
  struct Case {
    const char* name;
    int signal;
    bool job;  // to the command's whole process group, as a shell or a terminal sends it
  };
  const Case cases[] = {
      {"kill -9 PID", SIGKILL, false}, {"kill -9 %1", SIGKILL, true}, {"Ctrl-C", SIGINT, true},
      {"kill PID", SIGTERM, false},    {"terminal closed", SIGHUP, true},
  };
  for (const auto& [name, signal, job] : cases) {
    SCOPED_TRACE(name);
    fs::remove(pids);
    const pid_t first = start_command(args("site-a"), bin, root_ / "first.log");
    ASSERT_GT(first, 0);
    wait_for([&] { return pids_in(pids).size() == 3 || ended(first); }, 60s);
    ASSERT_EQ(pids_in(pids).size(), 3u) << read_file(root_ / "first.log");

    const pid_t second = start_command(args("site-b"), bin, root_ / "second.log");
    EXPECT_EQ(wait_for_exit(second, 60s), 1);
    expect_one_line_naming(read_file(root_ / "second.log"),
                           "refused: the build folder " + build_dir.string() + " is in use by another run: pid " + std::to_string(first) +
                               " (varnock-release release 0.1.4) since ");

    ASSERT_EQ(::kill(job ? -first : first, signal), 0);
    EXPECT_EQ(wait_for_exit(first, 60s), 128 + signal);
    EXPECT_TRUE(wait_for([&] {
      for (pid_t p : pids_in(pids))
        if (!ended(p)) return false;
      return true;
    }, 30s)) << "the build goes on after the release ended";
    for (pid_t p : pids_in(pids))
      if (!ended(p)) ::kill(p, SIGKILL);
    // The lock goes with the last of them.
    const int lock = ::open((build_dir / release::kBuildLockName).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    EXPECT_TRUE(wait_for([&] { return ::flock(lock, LOCK_EX | LOCK_NB) == 0; }, 30s));
    ::close(lock);
    EXPECT_FALSE(fs::exists(root_ / "site-a" / kFunctionsHost));
  }
}

// The prompt hides what is typed; however the process is ended there, the terminal is given back
// with echo on. The command runs on a terminal of the test's own, which the test keeps open to read
// its settings after the command is gone.
TEST_F(ReleaseBuildTest, AnEndingSignalAtThePromptLeavesEchoOn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;
    bool typed;  // by the terminal (Ctrl-C), else sent by kill
  };
  const Case cases[] = {
      {"Ctrl-C at keygen", {"keygen", "--key", (root_ / "new.key").string()}, SIGINT, true},
      {"SIGTERM at refresh", {"refresh", "--key", key_file_.string(), "--functions-host", kFunctionsHost, "--site", site_.string()},
       SIGTERM, false},
      {"SIGHUP at release",
       {"release", "--version", "0.1.4", "--key", key_file_.string(), "--functions-host", kFunctionsHost, "--downloads-host",
        kDownloadsHost, "--site", site_.string(), "--source", source_.string(), "--build-dir", (root_ / "build").string()},
       SIGHUP, false},
      {"Ctrl-C at release",
       {"release", "--version", "0.1.4", "--key", key_file_.string(), "--functions-host", kFunctionsHost, "--downloads-host",
        kDownloadsHost, "--site", site_.string(), "--source", source_.string(), "--build-dir", (root_ / "build").string()},
       SIGINT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> argv{VARNOCK_RELEASE_COMMAND};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
      ::close(master);
      ::close(slave);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string said;
    ASSERT_TRUE(wait_for([&] {
      char buffer[256];
      ::fcntl(master, F_SETFL, O_NONBLOCK);
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
      return said.find("Passphrase") != std::string::npos;
    }, 30s)) << said;
    struct termios at_prompt {};
    ASSERT_EQ(::tcgetattr(slave, &at_prompt), 0);
    EXPECT_EQ(at_prompt.c_lflag & ECHO, 0u) << "the prompt hides what is typed";
    if (c.typed) {
      ASSERT_EQ(::write(master, "half a pass\x03", 12), 12);
    } else {
      ASSERT_EQ(::kill(pid, c.signal), 0);
    }
    EXPECT_EQ(wait_for_exit(pid, 30s), 128 + c.signal);
    struct termios after {};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo is left off";
    ::close(master);
    ::close(slave);
  }
  EXPECT_FALSE(fs::exists(root_ / "new.key"));
  EXPECT_FALSE(fs::exists(site_ / kFunctionsHost));
}

}  // namespace
}  // namespace varnock::testing
