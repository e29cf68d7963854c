// The page commands end to end: the real session store against the keyring of a private D-Bus
// session across process restarts, and the real shell under Xvfb saving a CSV through the GTK file
// chooser, driven with xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "support/report_listener.h"
#include "support/shell_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Env = std::map<std::string, std::string>;

// The store's lock lies below the home the account database names, whatever HOME says. The user's
// real home is not the test's: an uninstall there (another run's, the developer's) removes the lock
// folder mid-run. So the probes read an account list of the test's own, through nss_wrapper, that
// names a home made for this test program.
const Env& own_account() {
  struct Folder {
    fs::path path = fs::temp_directory_path() / ("varnock-e2e-account-" + std::to_string(::getpid()));
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  static const Env env = [] {
    const fs::path& dir = folder.path;
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    fs::permissions(dir, fs::perms::owner_all);
    fs::permissions(dir / "home", fs::perms::owner_all);
    const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
    std::ofstream(dir / "passwd") << "varnock-e2e:x:" << uid << ":" << gid << "::" << (dir / "home").string()
                                  << ":/bin/sh\n";
    std::ofstream(dir / "group") << "varnock-e2e:x:" << gid << ":\n";
    return Env{{"LD_PRELOAD", "libnss_wrapper.so"},
               {"NSS_WRAPPER_PASSWD", (dir / "passwd").string()},
               {"NSS_WRAPPER_GROUP", (dir / "group").string()}};
  }();
  return env;
}

// Starts `argv` (the session probe) with the current environment, the test's account list and
// `env`; stdin from `input` when given, stdout to `out_fd` when given.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, int in_fd = -1, int out_fd = -1) {
  const Env& account = own_account();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& [k, v] : account) ::setenv(k.c_str(), v.c_str(), 1);
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  if (in_fd >= 0) ::dup2(in_fd, 0);
  if (out_fd >= 0) ::dup2(out_fd, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Runs to the end; answers standard output.
std::string run(const std::vector<std::string>& argv, const Env& env = {}, const std::string& input = "") {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(argv, env, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return output;
}

fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("varnock-e2e-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  fs::permissions(d, fs::perms::owner_all);
  return d;
}

// Why the keyring's own question cannot be shown here; empty when it can.
std::string keyring_question_unavailable() {
  if (!std::getenv("VARNOCK_TEST_SECRET_SERVICE")) return "needs the keyring daemon (scripts/with-session-bus)";
  if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) return "needs Xvfb and xdotool";
  return {};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A session bus configuration with no service files: no Secret Service runs on it, and none can be
// started for it.
fs::path bus_without_secret_service(const fs::path& dir, const std::string& listen) {
  const fs::path config = dir / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" << listen << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  return config;
}

// A session bus of the test's own, listening at <home>/bus: the daemon is ended and the home
// removed when it goes.
class PrivateBus {
 public:
  PrivateBus(fs::path home, const std::vector<std::string>& options, const Env& env) : home_(std::move(home)) {
    std::vector<std::string> argv{"dbus-daemon", "--nofork", "--nopidfile"};
    argv.insert(argv.end(), options.begin(), options.end());
    pid_ = spawn(argv, env);
    for (int i = 0; pid_ > 0 && i < 1200 && !fs::exists(home_ / "bus"); ++i) std::this_thread::sleep_for(50ms);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  bool ok() const { return pid_ > 0 && fs::exists(home_ / "bus"); }

 private:
  fs::path home_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Session store against the Secret Service.

class SessionStoreAcrossRestarts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VARNOCK_TEST_SECRET_SERVICE")) {
      GTEST_SKIP() << "needs the private session bus with a keyring (scripts/with-session-bus)";
    }
  }
  std::string probe(const std::string& op, const std::string& input = "", const Env& env = {}) {
    return run({VARNOCK_SESSION_PROBE, op}, env, input);
  }
};

TEST_F(SessionStoreAcrossRestarts, SetRestartGetClear) {
  // Large enough for several slots, with a multi-byte character across the first cut.
  std::string session = "{\"access_token\":\"" + std::string(2535, 't') + "\u00e9\u20ac\u674e\"," +
                        "\"refresh\":\"" + std::string(3000, 'r') + "\"}";
  ASSERT_EQ(probe("clear"), "service=1\nok null");  // the keyring answered: no in-memory fallback
  ASSERT_EQ(probe("set", session), "service=1\nok null");
  EXPECT_EQ(probe("get"), "service=1\nok " + session);  // a new process reads it from the keyring

  ASSERT_EQ(probe("set", "  {\"short\":1}"), "service=1\nok null");
  EXPECT_EQ(probe("get"), "service=1\nok   {\"short\":1}");

  ASSERT_EQ(probe("clear"), "service=1\nok null");
  EXPECT_EQ(probe("get"), "service=1\nok null");
}

// The program killed between two of a "set"'s keyring changes (just before change N+1), at points in
// every stage of the "set": before any, after its first, among the pieces, after slot 0, among the
// removals of the slots beyond the count, after all. A new process then answers the stored session
// whole, the new one whole, or none; never pieces of both.
enum class Left { old_session, none, new_session };
struct KilledAt {
  long killed_after;
  Left after;
};
constexpr long kChangesOfASet = 28;  // one before the pieces, 24 pieces, the slots 24 to 26 removed
void PrintTo(const KilledAt& k, std::ostream* os) { *os << "killed after " << k.killed_after << " changes"; }

class KilledBetweenKeyringWrites : public SessionStoreAcrossRestarts, public ::testing::WithParamInterface<KilledAt> {};

TEST_P(KilledBetweenKeyringWrites, LeavesOneWholeSessionOrNone) {
  const auto text = [](char fill) { return "{\"access_token\":\"" + std::string(60'001 - 19, fill) + "\"}"; };
  const std::string old_text = text('o'), new_text = text('n');  // 60,001 characters, 24 slots each
  const KilledAt& row = GetParam();
  ASSERT_EQ(probe("set", old_text), "service=1\nok null");
  const std::string killed =
      run({VARNOCK_SESSION_PROBE, "--kill-after", std::to_string(row.killed_after), "set"}, {}, new_text);
  EXPECT_EQ(killed, row.killed_after < kChangesOfASet ? "" : "service=1\nok null");
  const std::string after = probe("get");
  const std::string expected =
      "service=1\nok " + (row.after == Left::old_session ? old_text : row.after == Left::new_session ? new_text : "null");
  // Not the whole text in a failure: 60 kB of one letter says nothing.
  EXPECT_TRUE(after == expected) << after.substr(0, 40) << "... (" << after.size() << " bytes), "
                                 << (row.after == Left::old_session ? "old" : row.after == Left::new_session ? "new" : "none")
                                 << " expected";
  EXPECT_EQ(probe("clear"), "service=1\nok null");
}

INSTANTIATE_TEST_SUITE_P(SessionStoreAcrossRestarts, KilledBetweenKeyringWrites,
                         ::testing::Values(KilledAt{0, Left::old_session}, KilledAt{1, Left::old_session},
                                           KilledAt{2, Left::none}, KilledAt{13, Left::none}, KilledAt{24, Left::none},
                                           KilledAt{25, Left::new_session}, KilledAt{26, Left::new_session},
                                           KilledAt{kChangesOfASet, Left::new_session}),
                         [](const ::testing::TestParamInfo<KilledAt>& info) {
                           return "After" + std::to_string(info.param.killed_after) + "Changes";
                         });

// Three processes of the user store sessions of different sizes and fills at once while a fourth
// reads. Each process starts with its own data, runtime and home folders, as two starts from
// different desktop set-ups do: they still share the one keyring. Every read answers one of the
// three sessions whole (or none, before the first is stored), never pieces of two.
TEST_F(SessionStoreAcrossRestarts, WritersInSeveralProcessesNeverLetAReadSeeAMix) {
  const auto text = [](std::size_t bytes, char fill) {
    return "{\"access_token\":\"" + std::string(bytes - 19, fill) + "\"}";
  };
  // Each in several pieces, and each a different number of them (6, 3, 5): a read between two
  // pieces of a "set", and a longer session's pieces beyond a shorter one's count, are what a mix
  // comes from. Larger sessions only make each keyring round trip longer.
  const std::string sessions[] = {text(15'000, 'a'), text(7'500, 'b'), text(11'250, 'c')};
  std::map<std::string, std::string> whole;  // digest line of each session -> its name
  for (const std::string& s : sessions) {
    whole["ok " + std::to_string(s.size()) + " " + varnock::to_hex(varnock::sha256(s)) + " " + s[17] + "x" +
          std::to_string(s.size() - 19)] = std::string(1, s[17]);
  }
  ASSERT_EQ(probe("clear"), "service=1\nok null");

  const auto own_folders = [](const std::string& name) {
    const fs::path d = fresh_dir("writers-" + name);
    return std::pair{d, Env{{"HOME", d.string()}, {"XDG_DATA_HOME", (d / "data").string()},
                            {"XDG_RUNTIME_DIR", d.string()}}};
  };
  constexpr int kSetsEach = 12, kReads = 160;
  std::vector<fs::path> folders;
  std::string written[3], read;
  std::vector<std::thread> processes;
  for (int w = 0; w < 3; ++w) {
    auto [folder, env] = own_folders(std::to_string(w));
    folders.push_back(folder);
    processes.emplace_back([&, w, env = env] {
      written[w] = run({VARNOCK_SESSION_PROBE, "--repeat", std::to_string(kSetsEach), "set"}, env, sessions[w]);
    });
  }
  {
    auto [folder, env] = own_folders("reader");
    folders.push_back(folder);
    processes.emplace_back([&, env = env] {
      read = run({VARNOCK_SESSION_PROBE, "--repeat", std::to_string(kReads), "get"}, env);
    });
  }
  for (auto& p : processes) p.join();
  for (const fs::path& f : folders) fs::remove_all(f);

  std::string all_set;
  for (int i = 0; i < kSetsEach; ++i) all_set += "ok null\n";
  for (const std::string& w : written) EXPECT_EQ(w, all_set);
  std::istringstream lines(read);
  int reads = 0, mixed = 0;
  std::map<std::string, int> seen;
  for (std::string line; std::getline(lines, line); ++reads) {
    if (line == "ok null") {
      ++seen["none"];
    } else if (auto it = whole.find(line); it != whole.end()) {
      ++seen[it->second];
    } else {
      ++mixed;
      ADD_FAILURE() << "read " << reads + 1 << ": " << line;
    }
  }
  EXPECT_EQ(reads, kReads);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  std::string kinds;
  for (const auto& [name, count] : seen) kinds += name + "=" + std::to_string(count) + " ";
  RecordProperty("reads", kinds + "mixed=" + std::to_string(mixed));
  const std::string last = run({VARNOCK_SESSION_PROBE, "--repeat", "1", "get"});
  EXPECT_TRUE(whole.contains(last.substr(0, last.size() - 1))) << last;
  EXPECT_EQ(probe("clear"), "service=1\nok null");
}

TEST_F(SessionStoreAcrossRestarts, SwitchOffTouchesNothing) {
  ASSERT_EQ(probe("set", "{\"kept\":true}"), "service=1\nok null");
  const Env off{{"VARNOCK_ENGINE_UI_SECURE_STORAGE", "off"}};
  EXPECT_EQ(probe("clear", "", off).substr(10), "ok null");
  EXPECT_EQ(probe("get", "", off).substr(10), "ok null");
  EXPECT_EQ(probe("get"), "service=1\nok {\"kept\":true}");
  EXPECT_EQ(probe("clear"), "service=1\nok null");
}

// A locked keyring whose question nobody answers, on a private bus and keyring of its own (the
// shared one stays unlocked for the tests beside it), with the keyring's real prompter showing
// its question on an Xvfb display. A "set" and, from other windows meanwhile, eight "get" and a
// "clear" each answer the failure within the store's limit, leaving no descriptor open;
// the question is withdrawn; once the keyring is unlocked again the stored session is the one kept
// before.
TEST(SessionStoreLockedKeyring, AQuestionNobodyAnswersTimesOutWithinTheLimit) {
  if (const std::string why = keyring_question_unavailable(); !why.empty()) GTEST_SKIP() << why;
  varnock::testing::XServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  const std::string display = x.display();
  const fs::path home = fresh_dir("locked-keyring");
  // Long enough for the question to show on a busy machine: D-Bus starts the prompter only when
  // the keyring first asks, and the calls withdraw the question when the limit ends.
  constexpr int kLimitMs = 30000;
  // The lock and the unlock are the keyring's own: Lock over D-Bus, and a daemon replacing the
  // first that unlocks the login keyring from its file with the password, as at a log-in.
  // The script's lines go out on descriptor 3: the bus's own output is the null device, since a
  // keyring daemon the bus starts on demand (the first one not yet on the bus, on a busy machine)
  // prints its settings there.
  const std::string script = R"sh(
    exec 1>&3 3>&-
    set -e
    eval "$(printf 'varnock-test\n' | "$TEST_KEYRING")"
    printf '{"kept":1}' | "$PROBE" set; echo
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >/dev/null
    # The keyring's question is a window titled "Unlock Login Keyring".
    question() { xdotool search --onlyvisible --name 'Keyring' | wc -l; }
    # Watched for as long as the calls wait on it.
    ( until [ -e "$HOME/calls-done" ]; do [ "$(question)" != 0 ] && { echo yes > "$HOME/shown"; break; }; sleep 0.1; done ) &
    printf '{"new":2}' | "$PROBE" --limit-ms "$LIMIT_MS" set get get get get get get get get clear
    touch "$HOME/calls-done"
    wait
    echo "question shown: $(cat "$HOME/shown" 2>/dev/null || echo no)"
    for i in $(seq 600); do left=$(question); [ "$left" = 0 ] && break; sleep 0.1; done
    echo "questions left: $left"
    printf 'varnock-test\n' | "$TEST_KEYRING" --replace >/dev/null
    "$PROBE" get; echo
  )sh";
  const auto started = std::chrono::steady_clock::now();
  const std::string output =
      run({"sh", "-c", "dbus-run-session -- sh -c \"$0\" 3>&1 >/dev/null", script},
          {{"DISPLAY", display},
           {"HOME", home.string()},
           {"XDG_DATA_HOME", (home / "data").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_RUNTIME_DIR", home.string()},
           {"NO_AT_BRIDGE", "1"},
           {"PROBE", VARNOCK_SESSION_PROBE},
           {"TEST_KEYRING", VARNOCK_SOURCE_DIR "/scripts/test-keyring"},
           {"LIMIT_MS", std::to_string(kLimitMs)}});
  std::error_code ec;
  fs::remove_all(home, ec);
  ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kLimitMs) + 180s);

  const std::string timed_out = "error The secure store did not answer (no answer from the keyring within " +
                                std::to_string(kLimitMs / 1000) + " seconds).";
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = output.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(output.substr(at, nl - at));
  }
  constexpr std::size_t kCalls = 10;  // the "set", eight windows' "get", a "clear"
  SCOPED_TRACE("display " + display);
  ASSERT_EQ(lines.size(), kCalls + 8) << output;
  EXPECT_EQ(lines[0], "service=1");
  EXPECT_EQ(lines[1], "ok null");
  EXPECT_EQ(lines[2], "service=1");
  // Each call answers by the limit, and not long before it (it waited), with a failure: the
  // store's sentence when it gave up itself, or the keyring's own error when another call giving
  // up withdrew the question it was waiting on too. None answers as if it had been served.
  std::size_t gave_up = 0;
  for (std::size_t i = 3; i < 3 + kCalls; ++i) {
    std::istringstream line(lines[i]);
    std::string op, answer;
    long ms = -1;
    line >> op >> ms;
    std::getline(line >> std::ws, answer);
    if (answer == timed_out) ++gave_up;
    EXPECT_TRUE(answer == timed_out || answer.rfind("error Credential Manager ", 0) == 0) << output;
    EXPECT_GE(ms, kLimitMs - 1000) << lines[i];
    EXPECT_LE(ms, kLimitMs + 500) << lines[i];  // the probe's clock starts before the calls do
  }
  EXPECT_GE(gave_up, 1u) << output;
  // Nothing the calls opened is still open.
  const std::string& left = lines[3 + kCalls];
  long before_fds = -1, after_fds = -1;
  if (std::sscanf(left.c_str(), "left: before descriptors=%ld, after descriptors=%ld", &before_fds, &after_fds) != 2) {
    ADD_FAILURE() << left;
  }
  EXPECT_LE(after_fds, before_fds) << left;
  EXPECT_EQ(lines[4 + kCalls], "question shown: yes");
  EXPECT_EQ(lines[5 + kCalls], "questions left: 0");  // withdrawn when the calls gave up
  EXPECT_EQ(lines[6 + kCalls], "service=1");
  EXPECT_EQ(lines[7 + kCalls], "ok {\"kept\":1}");
}

// A session bus on which no Secret Service runs or can be started: "set" fails with the store's
// sentence (its first call is the read of the stored session) and the next process finds nothing,
// so the page never takes a session as kept that the next start would not find. Nothing is written
// under the home folder either.
TEST(SessionStoreWithoutService, SetFailsAndTheNextStartFindsNothing) {
  const fs::path home = fresh_dir("no-secret-service");
  const fs::path config = bus_without_secret_service(home, "unix:dir=" + home.string());
  const std::string output = run({"dbus-run-session", "--config-file=" + config.string(), "--", "sh", "-c",
                                  R"(printf '{"kept":1}' | "$PROBE" set; echo; "$PROBE" get)"},
                                 {{"HOME", home.string()},
                                  {"XDG_DATA_HOME", (home / "data").string()},
                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                  {"XDG_RUNTIME_DIR", home.string()},
                                  {"PROBE", VARNOCK_SESSION_PROBE}});
  const std::string refused = "service=0\nerror Credential Manager read failed (1312).";
  EXPECT_EQ(output, refused + "\n" + refused);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(home)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"bus.conf"});
  std::error_code ec;
  fs::remove_all(home, ec);
}

// The program started on such a bus: the organizer learns at start, on standard error and in the
// page's status, that the signed-in session will not be kept, rather than at the next start.
TEST(SessionStoreWithoutService, AStartSaysSoAndThePageShowsTheStoreUnavailable) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
  varnock::testing::XServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  const fs::path home = fresh_dir("start-no-secret-service");
  const std::string bus = "unix:path=" + (home / "bus").string();
  const fs::path config = bus_without_secret_service(home, bus);
  const PrivateBus private_bus(home, {"--config-file=" + config.string()}, {});
  ASSERT_TRUE(private_bus.ok()) << "no session bus";

  auto env = varnock::testing::quiet_desktop_env();
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
  varnock::testing::ShellProcess shell(x, {.binary = VARNOCK_TEST_SHELL, .env = env});
  ASSERT_TRUE(shell.loaded().ok()) << shell.state_text();
  const auto said = shell.wait_for_line("^secure session store: (.*)$", 60s);
  ASSERT_TRUE(said.has_value()) << shell.stderr_text();
  EXPECT_EQ(said->back(),
            "no Secret Service answers on the session bus (org.freedesktop.secrets); "
            "the signed-in session will not be kept");

  const std::string row = R"js(
    const names = [...document.querySelectorAll('.start__status dt')];
    const at = names.findIndex((dt) => dt.textContent === 'Secure session store');
    return at < 0 ? null : names[at].nextElementSibling.textContent;)js";
  std::string shown;
  for (int i = 0; i < 600; ++i) {
    auto value = shell.eval("main", row);
    ASSERT_TRUE(value.ok()) << value.error();
    shown = value->is_string() ? value->get<std::string>() : value->dump();
    if (shown != "on" && shown != "null") break;  // null: the page has not shown its status yet
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(shown, "unavailable (Credential Manager read failed (1312).)")
      << [&] {
           auto page = shell.eval("main", "return document.body.innerText;");
           return page ? page->dump() : page.error();
         }();
  EXPECT_EQ(shell.count_lines("secure session store"), 1u) << shell.stderr_text();
}

// A close request (the session ending, SIGTERM) while the keyring's unlock question is open: the
// program ends the ordinary way, and the question goes with it rather than staying on the screen,
// where the next start's calls would queue behind it. On a private bus and keyring of its own, with
// the keyring's real prompter on the test's display.
TEST(SessionStoreLockedKeyring, ACloseRequestWithdrawsTheQuestion) {
  if (const std::string why = keyring_question_unavailable(); !why.empty()) GTEST_SKIP() << why;
  varnock::testing::XServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  const fs::path home = fresh_dir("close-question");
  const std::string bus = "unix:path=" + (home / "bus").string();
  Env env{{"DISPLAY", x.display()},
          {"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_RUNTIME_DIR", home.string()},
          {"NO_AT_BRIDGE", "1"},
          {"PROBE", VARNOCK_SESSION_PROBE},
          {"TEST_KEYRING", VARNOCK_SOURCE_DIR "/scripts/test-keyring"}};
  // The bus starts the prompter with its own environment: the test's display.
  const PrivateBus private_bus(home, {"--session", "--address=" + bus}, env);
  ASSERT_TRUE(private_bus.ok()) << "no session bus";
  env["DBUS_SESSION_BUS_ADDRESS"] = bus;

  // A session kept, then the keyring locked with the keyring's own Lock.
  const std::string kept = run({"sh", "-c", R"sh(
    eval "$(printf 'varnock-test\n' | "$TEST_KEYRING")"
    printf '{"kept":1}' | "$PROBE" set; echo
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >/dev/null
  )sh"}, env);
  ASSERT_EQ(kept, "service=1\nok null\n");

  auto shell_env = varnock::testing::quiet_desktop_env();
  shell_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
  varnock::testing::ShellProcess shell(x, {.binary = VARNOCK_TEST_SHELL, .env = shell_env});
  ASSERT_TRUE(shell.loaded().ok()) << shell.state_text();
  ASSERT_TRUE(shell.eval("main", "window.__VARNOCK_INVOKE__('ostrel_session', {op: 'get'}).catch(function () {});"
                                 "return true;")
                  .ok());
  // The keyring's question is a window titled "Unlock Login Keyring".
  const auto questions = [&] { return x.run({"xdotool", "search", "--onlyvisible", "--name", "Keyring"}).first; };
  bool shown = false;
  for (int i = 0; i < 600 && !(shown = !questions().empty()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(shown) << "the keyring never asked";

  EXPECT_EQ(shell.stop(), 0) << "the close request waited for the question";
  // The keyring takes the question down once it has been withdrawn; a question left behind stays.
  bool gone = false;
  for (int i = 0; i < 300 && !(gone = questions().empty()); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gone) << "the question outlived the program";

  // The session kept before is there once the keyring is unlocked again.
  const std::string after = run({"sh", "-c", R"sh(
    printf 'varnock-test\n' | "$TEST_KEYRING" --replace >/dev/null
    "$PROBE" get
  )sh"}, env);
  EXPECT_EQ(after, "service=1\nok {\"kept\":1}");
}

// ---------------------------------------------------------------------------------------------
// CSV save through the GTK file chooser.

class CsvSaveDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
      GTEST_SKIP() << "needs Xvfb and xdotool";
    }
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    out = fresh_dir("commands-out");
    ASSERT_TRUE(reports.listen(VARNOCK_REPORT_PORT));
    shell = std::make_unique<varnock::testing::ShellProcess>(x, shell_options());
    home = shell->home();
  }
  void TearDown() override {
    shell.reset();
    std::error_code ec;
    if (!out.empty()) fs::remove_all(out, ec);
  }

  // Started in the output folder, as from a file manager: the chooser opens there.
  varnock::testing::ShellOptions shell_options() const {
    return {.binary = VARNOCK_COMMANDS_SHELL, .env = varnock::testing::quiet_desktop_env(), .control = false, .cwd = out};
  }

  std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return x.run(argv).first;
  }

  // The id of the Save As dialog once it shows, focused for typing.
  std::string wait_for_dialog() {
    for (int i = 0; i < 300; ++i) {
      std::string id = xdotool({"search", "--onlyvisible", "--name", "^Save As$"});
      if (!id.empty()) {
        id = id.substr(0, id.find('\n'));
        xdotool({"windowfocus", "--sync", id});
        std::this_thread::sleep_for(300ms);  // let the chooser finish mapping its entry
        return id;
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  std::vector<std::string> visible_windows() {
    std::vector<std::string> ids;
    std::string all = xdotool({"search", "--onlyvisible", "--name", ".*"});
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      ids.push_back(all.substr(at, nl - at));
    }
    return ids;
  }

  // A top-level window that was not among `before` once it shows; empty when none did.
  std::string wait_for_new_window(const std::vector<std::string>& before) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& id : visible_windows()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) return id;
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  bool wait_for_window_gone(const std::string& id) {
    for (int i = 0; i < 200; ++i) {
      const auto ids = visible_windows();
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // What every run checks before its save: the grants and the router's refusals through the bridge.
  void expect_refusals() {
    auto checks = varnock::testing::wait_while_running(
        *shell, varnock::testing::kStartLimit, [&](std::chrono::milliseconds slice) { return answers("checks", slice); });
    ASSERT_TRUE(checks.has_value()) << "the page never reported: " << shell->state_text();
    const varnock::Json expected = {
        {"closeWindow", {{"error", "Command window.close not allowed by ACL"}}},
        {"maximize", {{"ok", nullptr}}},
        {"restore", {{"ok", nullptr}}},
        {"unknown", {{"error", "Command shell not allowed by ACL"}}},
        {"menuWithoutMenu",
         {{"error", "invalid args `menu` for command `shell_menu`: command shell_menu missing required key menu"}}},
        {"saveWithoutText",
         {{"error", "invalid args `text` for command `save_csv`: command save_csv missing required key text"}}},
        {"sessionCapitals", {{"error", "Unknown secure storage operation."}}},
        {"tooLarge", {{"error", "The CSV is too large to save."}}},
    };
    EXPECT_EQ(*checks, expected);
  }

  // The answers the page reported for `stage`.
  std::optional<varnock::Json> answers(const std::string& stage, std::chrono::milliseconds limit) {
    auto report = reports.wait({stage}, limit);
    return report ? std::optional<varnock::Json>((*report)["answers"]) : std::nullopt;
  }

  varnock::testing::XServer x;
  varnock::testing::PageReports reports;
  std::unique_ptr<varnock::testing::ShellProcess> shell;
  fs::path home, out;
};

const char kCsv[] = "Rank,Player,Club,Points\r\n1,M\u00fcller \u00c4nne,\"Nord, Ost\",+42.5\r\n2,\u674e\u96f7,\u2014,-3\r\n";

TEST_F(CsvSaveDialog, SavesTheBytesWhereTheOrganizerChose) {
  expect_refusals();
  const std::string id = wait_for_dialog();
  ASSERT_FALSE(id.empty()) << "no Save As dialog";
  const fs::path target = out / "standings-final.csv";
  xdotool({"key", "--clearmodifiers", "ctrl+a"});
  xdotool({"type", "--delay", "20", target.string()});
  xdotool({"key", "Return"});
  auto saved = answers("save", 30s);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, varnock::Json({{"ok", true}}));
  EXPECT_EQ(read_file(target), kCsv);
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(CsvSaveDialog, ReplacesAnExistingFileOnceConfirmed) {
  const fs::path target = out / "standings.csv";
  { std::ofstream(target) << "an older export that is longer than the new one, by quite a lot of bytes...\n"; }
  expect_refusals();
  ASSERT_FALSE(wait_for_dialog().empty());
  xdotool({"key", "--clearmodifiers", "ctrl+a"});
  // Typed without its extension: the default extension completes it, and the shell asks again.
  xdotool({"type", "--delay", "20", (out / "standings").string()});
  const auto before = visible_windows();
  xdotool({"key", "Return"});
  // The question is a new top-level window beside the chooser and the main window.
  std::string question;
  for (int i = 0; i < 200 && question.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    for (const auto& id : visible_windows()) {
      if (std::find(before.begin(), before.end(), id) == before.end()) question = id;
    }
  }
  ASSERT_FALSE(question.empty()) << "no overwrite question";
  xdotool({"windowfocus", "--sync", question});
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "alt+r"});  // "_Replace"
  auto saved = answers("save", 30s);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, varnock::Json({{"ok", true}}));
  EXPECT_EQ(read_file(target), kCsv);
}

// Every name the file system takes is saved through the real dialog, one byte more is refused (by
// the chooser itself, before the shell sees a path) and leaves nothing, and the page's longest
// suggestion is saved into the chooser's folder with only Save pressed.
TEST_F(CsvSaveDialog, EveryNameTheFileSystemTakes) {
  const std::string cjk83 = [] {
    std::string s;
    for (int i = 0; i < 83; ++i) s += "\u674e";
    return s;
  }();
  struct Row {
    std::string typed;  // empty: the suggestion, as offered
    std::string saved;  // the file that holds the text; empty: refused
  };
  const auto ascii = [](std::size_t bytes) { return std::string(bytes - 4, 'n') + ".csv"; };
  const Row rows[] = {
      {ascii(239), ascii(239)},
      {ascii(240), ascii(240)},
      {ascii(254), ascii(254)},
      {ascii(255), ascii(255)},
      {ascii(256), ""},
      {"", cjk83 + ".csv"},  // 253 bytes: the suggestion of 180 such characters, cut to fit
  };
  expect_refusals();
  int dialog = 0;
  for (const auto& row : rows) {
    const std::string stage = dialog == 0 ? "save" : "save-" + std::to_string(dialog);
    ++dialog;
    SCOPED_TRACE(stage + " " + std::to_string(row.typed.size()) + " bytes typed");
    const std::string id = wait_for_dialog();
    ASSERT_FALSE(id.empty()) << "no Save As dialog";
    if (!row.typed.empty()) {
      xdotool({"key", "--clearmodifiers", "ctrl+a"});
      xdotool({"type", "--delay", "8", (out / row.typed).string()});
    }
    const auto before = visible_windows();
    xdotool({"key", "Return"});
    if (row.saved.empty()) {
      // The chooser refuses the name itself ("Cannot create file as the filename is too long") and
      // stays open; the organizer dismisses the message and cancels.
      const std::string message = wait_for_new_window(before);
      ASSERT_FALSE(message.empty()) << "the chooser took a name the file system refuses";
      xdotool({"windowfocus", "--sync", message});
      std::this_thread::sleep_for(300ms);
      xdotool({"key", "Return"});
      ASSERT_TRUE(wait_for_window_gone(message));
      xdotool({"windowfocus", "--sync", id});
      std::this_thread::sleep_for(300ms);
      xdotool({"key", "Escape"});
    }
    auto saved = answers(stage, 30s);
    ASSERT_TRUE(saved.has_value());
    if (row.saved.empty()) {
      EXPECT_EQ(*saved, varnock::Json({{"ok", false}}));
      continue;
    }
    EXPECT_EQ(*saved, varnock::Json({{"ok", true}}));
    EXPECT_EQ(read_file(out / row.saved), kCsv);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{ascii(239), ascii(240), ascii(254), ascii(255), cjk83 + ".csv"}));
}

// A close request (the session ending, SIGTERM) while the Save As dialog is open closes the program
// the ordinary way: the dialog is withdrawn, nothing is written and the exit status is 0.
TEST_F(CsvSaveDialog, ACloseRequestEndsTheProgramWithTheDialogOpen) {
  expect_refusals();
  ASSERT_FALSE(wait_for_dialog().empty());
  EXPECT_EQ(shell->stop(), 0) << "the close request waited for the dialog";
  EXPECT_TRUE(fs::is_empty(out));
}

// The same while a question about replacing a file is open: the shell's own (the name typed without
// its extension) and the chooser's (the whole name typed). Each runs a loop of its own inside the
// chooser's.
TEST_F(CsvSaveDialog, ACloseRequestEndsTheProgramWithAReplaceQuestionOpen) {
  const fs::path target = out / "standings.csv";
  const std::string older = "an older export\n";
  { std::ofstream(target) << older; }
  expect_refusals();
  for (const std::string typed : {"standings", "standings.csv"}) {
    SCOPED_TRACE(typed);
    if (!shell) shell = std::make_unique<varnock::testing::ShellProcess>(x, shell_options());
    ASSERT_FALSE(wait_for_dialog().empty());
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "--delay", "20", (out / typed).string()});
    const auto before = visible_windows();
    xdotool({"key", "Return"});
    ASSERT_FALSE(wait_for_new_window(before).empty()) << "no overwrite question";
    EXPECT_EQ(shell->stop(), 0) << "the close request waited for the question";
    EXPECT_EQ(read_file(target), older);
    shell.reset();
  }
}

TEST_F(CsvSaveDialog, CancelAnswersFalseAndWritesNothing) {
  expect_refusals();
  ASSERT_FALSE(wait_for_dialog().empty());
  xdotool({"key", "Escape"});
  auto saved = answers("save", 30s);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, varnock::Json({{"ok", false}}));
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_FALSE(fs::exists(home / "standings.csv"));
}

}  // namespace
