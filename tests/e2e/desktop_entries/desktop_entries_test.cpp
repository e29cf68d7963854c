// The desktop entries Varnock writes, read back by the programs that launch them: GIO (`gio launch`,
// `gio open`), xdg-open's own reader outside a known desktop, desktop-file-validate, and systemd's
// autostart generator with systemd's own unit reader. A stand-in at the program's path records the
// arguments it gets. Each entry kind is tried with program folders holding a space, "%", "$", a
// double quote and a backtick: an entry is either read alike by all of them or not written at all.
// Everything runs as a user without privileges, umask 002, in a home of its own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "platform/linux/xdg_autostart.h"
#include "platform/linux/xdg_scheme_registrar.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace varnock::testing {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string shown(const Argv& argv) {
  std::string out = "[";
  for (const auto& a : argv) out += (out.size() > 1 ? ", " : "") + ("<" + a + ">");
  return out + "]";
}

// Runs `argv` with exactly `env`, answering its exit status and its standard output and error.
std::pair<int, std::string> run(const Argv& argv, const Argv& env) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The command line of a unit's ExecStart as systemd reads it (systemd.service(5), "Command lines"):
// the prefix ":" (no variable expansion), words split at blanks, double or single quotes, C escapes,
// and "%%" for a percent sign. Any other specifier is reported, since the generator should have
// doubled it.
std::optional<Argv> exec_start_argv(std::string line, std::string& problem) {
  if (line.rfind(':', 0) == 0) line.erase(0, 1);
  Argv argv;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    std::string word;
    char quote = 0;
    for (; i < line.size() && (quote || line[i] != ' '); ++i) {
      const char c = line[i];
      if (!quote && (c == '"' || c == '\'')) quote = c;
      else if (quote && c == quote) quote = 0;
      else if (c == '\\' && i + 1 < line.size()) {
        const char n = line[++i];
        word += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        if (std::string_view("\\\"' nt").find(n) == std::string_view::npos) problem = "escape \\" + std::string(1, n);
      } else if (c == '%') {
        if (i + 1 < line.size() && line[i + 1] == '%') ++i;
        else problem = "specifier in " + line;
        word += '%';
      } else word += c;
    }
    argv.push_back(word);
  }
  return argv;
}

enum class Kind { return_scheme, menu, sign_in };
const char* name_of(Kind k) { return k == Kind::return_scheme ? "return scheme" : k == Kind::menu ? "menu" : "sign-in"; }

struct Case {
  Kind kind;
  std::string folder;    // the program's folder, inside the case's own folder
  std::string argument;  // sign-in: the staging folder's name, beside the program
  bool written;
};

class DesktopEntries : public ::testing::Test {
 protected:
  DesktopEntries() {
    std::string pattern = (fs::temp_directory_path() / "varnock-entries-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    give_to_unprivileged(root_);
  }
  ~DesktopEntries() override { fs::remove_all(root_); }

  // The launchers' environment: the case's home and XDG folders, no desktop named.
  Argv session_env(const fs::path& home) const {
    return {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
            "XDG_DATA_HOME=" + (home / ".local/share").string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(), "XDG_CONFIG_DIRS=" + (home / "etc-xdg").string()};
  }

  // Writes the entry of `c` (as the program or scripts/install does) and reads it back through every
  // launcher; answers what went wrong, or "".
  std::string check(std::size_t index, const Case& c) const {
    const fs::path base = root_ / std::to_string(index), home = base / "home";
    for (const char* d : {"", ".local/share", ".config", "run", "etc-xdg"}) fs::create_directories(home / d);
    ::chmod((home / "run").c_str(), 0700);
    const Argv env = session_env(home);
    const std::string label = std::string(name_of(c.kind)) + " in \"" + c.folder + "\": ";
    fs::path program = base / c.folder / "varnock", entry;
    Argv args;
    std::string refusal;

    if (c.kind == Kind::return_scheme) {
      entry = home / ".local/share/applications/varnock-scheme-handler.desktop";
      platform::linux_impl::XdgSchemeRegistrar registrar(home / ".local/share", home / ".config");
      auto written = registrar.register_scheme("varnock", "Varnock", program.string());
      if (!written) refusal = written.error();
    } else if (c.kind == Kind::sign_in) {
      entry = home / ".config/autostart/VarnockUpdate-app.zabrio.varnock.engine.desktop";
      args = {"--varnock-update-recover", (base / c.folder / c.argument).string()};
      ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
      Argv argv{program.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      auto added = platform::linux_impl::XdgAutostart().add("VarnockUpdate-app.zabrio.varnock.engine", argv);
      if (!added) refusal = added.error();
    } else {
      // The README's command with LOCALAPPDATA in the odd folder; its copy goes to Programs/Varnock.
      entry = home / ".local/share/applications/varnock.desktop";
      program = base / c.folder / "Programs/Varnock/varnock";
      Argv install_env = env;
      install_env.push_back("LOCALAPPDATA=" + (base / c.folder).string());
      auto [status, out] = run({"/bin/bash", VARNOCK_SOURCE_DIR "/scripts/install", "--program", VARNOCK_BINARY}, install_env);
      if (status != 0) refusal = out;
      if (status != 0 && fs::exists(program)) return label + "refused, yet the program was copied";
    }

    if (!c.written) {
      if (refusal.empty()) return label + "written, though some launcher reads it differently";
      if (fs::exists(entry)) return label + "refused, yet an entry was left";
      if (refusal.find(c.folder) == std::string::npos || refusal.find("holds") == std::string::npos ||
          std::count(refusal.begin(), refusal.end(), '\n') > 1)
        return label + "the refusal is not one line naming the path and its character: " + refusal;
      return "";
    }
    if (!refusal.empty()) return label + "refused: " + refusal;

    // The stand-in: records its own path and arguments, then shows them as one finished file.
    const fs::path record = base / "record";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > '" << record.string()
                           << ".part'\nmv '" << record.string() << ".part' '" << record.string() << "'\n";
    ::chmod(program.c_str(), 0700);
    auto launched = [&](const Argv& cmd, const Argv& cmd_env) -> std::optional<Argv> {
      fs::remove(record);
      auto [status, out] = run(cmd, cmd_env);
      for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!fs::exists(record)) return std::nullopt;
      Argv got;
      std::string text = read_text(record), part;
      for (char ch : text) {
        if (ch) part += ch;
        else got.push_back(std::exchange(part, {}));
      }
      return got;
    };
    std::string failures;
    auto expect = [&](const char* how, const std::optional<Argv>& got, const Argv& want) {
      if (!got) failures += label + how + ": the program never ran\n";
      else if (*got != want) failures += label + how + ": got " + shown(*got) + ", want " + shown(want) + "\n";
    };
    Argv want{program.string()};
    want.insert(want.end(), args.begin(), args.end());

    if (auto [status, out] = run({"/usr/bin/desktop-file-validate", entry.string()}, env); status != 0 || !out.empty())
      failures += label + "desktop-file-validate: " + out + "\n";
    expect("gio launch", launched({"/usr/bin/gio", "launch", entry.string()}, env), want);
    if (c.kind != Kind::sign_in) {
      const std::string url = "varnock://return/#/events?x=1&y=a b";
      Argv with_url = want;
      with_url.push_back(url);
      expect("gio open", launched({"/usr/bin/gio", "open", url}, env), with_url);
      Argv xdg_env = env;
      xdg_env.push_back("DISPLAY=:99");  // a display named, no desktop: xdg-open's own reader
      expect("xdg-open", launched({"/usr/bin/xdg-open", url}, xdg_env), with_url);
    }

    // systemd's generator reads the autostart folders it is given; the unit it writes must load in
    // systemd without a complaint and run exactly the program and its arguments.
    const fs::path scratch = base / "generator", units = base / "units";
    fs::create_directories(scratch / "autostart");
    fs::create_directories(units);
    fs::copy_file(entry, scratch / "autostart" / entry.filename(), fs::copy_options::overwrite_existing);
    Argv gen_env = env;
    gen_env.back() = "XDG_CONFIG_DIRS=" + scratch.string();
    auto [gen_status, gen_out] = run({"/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator", units.string(),
                                      units.string(), units.string()},
                                     gen_env);
    fs::path unit;
    for (const auto& f : fs::directory_iterator(units))
      if (f.path().extension() == ".service") unit = f.path();
    if (unit.empty()) {
      failures += label + "systemd's generator wrote no unit: " + gen_out + "\n";
      return failures;
    }
    auto [verify_status, verify_out] = run({"/usr/bin/systemd-analyze", "--user", "verify", unit.string()}, env);
    if (verify_status != 0 || !verify_out.empty()) failures += label + "systemd-analyze verify: " + verify_out + "\n";
    std::string exec_start;
    std::istringstream lines(read_text(unit));
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("ExecStart=", 0) == 0) exec_start = l.substr(10);
    std::string problem;
    expect("systemd unit", exec_start_argv(exec_start, problem), want);
    if (!problem.empty()) failures += label + "systemd unit: " + problem + "\n";
    return failures;
  }

  fs::path root_;
};

// xdg-open takes the first word of Exec unquoted, so a URL handler's program needs no quoting; a
// sign-in entry is read by GLib and systemd, which both take a quoted program with a space. "%" (GLib
// looks the program up before expanding "%%"), "$" and a backtick (systemd's generator escapes them
// in a way its own reader keeps) and a quote (systemd refuses it in a program's name) fit no entry.
struct NamedCase {
  const char* name;
  Case c;
};
const NamedCase kLauncherCases[] = {
    {"ReturnSchemePlain", {Kind::return_scheme, "plain", "", true}},
    {"MenuPlain", {Kind::menu, "plain", "", true}},
    {"SignInPlain", {Kind::sign_in, "plain", "unpack.1", true}},
    {"ReturnSchemeWithSpace", {Kind::return_scheme, "with space", "", false}},
    {"MenuWithSpace", {Kind::menu, "with space", "", false}},
    {"SignInWithSpace", {Kind::sign_in, "with space", "unpack.1", true}},
    {"ReturnSchemePercent", {Kind::return_scheme, "100%", "", false}},
    {"MenuPercent", {Kind::menu, "100%", "", false}},
    {"SignInPercent", {Kind::sign_in, "100%", "unpack.1", false}},
    {"ReturnSchemeDollar", {Kind::return_scheme, "dollar$HOME", "", false}},
    {"MenuDollar", {Kind::menu, "dollar$HOME", "", false}},
    {"SignInDollar", {Kind::sign_in, "dollar$HOME", "unpack.1", false}},
    {"ReturnSchemeQuote", {Kind::return_scheme, "quote\"", "", false}},
    {"MenuQuote", {Kind::menu, "quote\"", "", false}},
    {"SignInQuote", {Kind::sign_in, "quote\"", "unpack.1", false}},
    {"ReturnSchemeBacktick", {Kind::return_scheme, "back`tick`", "", false}},
    {"MenuBacktick", {Kind::menu, "back`tick`", "", false}},
    {"SignInBacktick", {Kind::sign_in, "back`tick`", "unpack.1", false}},
    // An argument may hold what a program path may not: quotes, "%" and the shell's characters.
    {"SignInArgumentWithQuotesPercentAndShellCharacters",
     {Kind::sign_in, "plain", "unpack.1 \"q\" 'a' 100% %u ;|&<>*?#()~", true}},
};
void PrintTo(const NamedCase& c, std::ostream* os) { *os << name_of(c.c.kind) << " in \"" << c.c.folder << "\""; }

class EveryLauncher : public DesktopEntries, public ::testing::WithParamInterface<NamedCase> {};

TEST_P(EveryLauncher, StartsTheExactProgramOrNoEntryIsWritten) {
  const std::string failures = run_unprivileged([&] {
    ::umask(002);
    return check(0, GetParam().c);
  });
  EXPECT_EQ(failures, "");
}

INSTANTIATE_TEST_SUITE_P(DesktopEntries, EveryLauncher, ::testing::ValuesIn(kLauncherCases),
                         [](const ::testing::TestParamInfo<NamedCase>& info) { return std::string(info.param.name); });

// The install command's options: one that lacks its value, or that it does not know, is named
// before anything is built or installed.
TEST(InstallOptions, AMissingValueOrAnUnknownOptionIsNamed) {
  const std::string needs =
      "scripts/install: --program needs the program file to install, e.g. --program build/release/varnock\n";
  const std::string usage = "usage: scripts/install [--uninstall] [--program FILE]\n";
  const struct {
    Argv args;
    const std::string& said;
  } cases[] = {
      {{"--program"}, needs},
      {{"--program", ""}, needs},
      {{"--uninstall", "--program"}, needs},
      {{"--programs", "varnock"}, usage},
      {{"--uninstall", "now"}, usage},
  };
  // An install that went ahead would land in this home, not the user's.
  const fs::path home = make_temp_folder("varnock-install-options");
  ASSERT_FALSE(home.empty());
  for (const auto& c : cases) {
    Argv argv{"/bin/bash", VARNOCK_SOURCE_DIR "/scripts/install"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto [status, out] = run(argv, {"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
    EXPECT_EQ(status, 2) << shown(c.args) << ": " << out;
    EXPECT_EQ(out, c.said) << shown(c.args);
  }
  EXPECT_TRUE(fs::is_empty(home));
  fs::remove_all(home);
}

// An uninstall where nothing was installed says so, and leaves the user's own files; after an
// install it says what it removed. Both commands, the checkout's and the one a release carries.
TEST(Uninstall, SaysWhetherVarnockWasInstalledForTheUser) {
  const fs::path root = make_temp_folder("varnock-uninstall");
  ASSERT_FALSE(root.empty());
  give_to_unprivileged(root);
  const std::string failures = run_unprivileged([&] {
    ::umask(002);
    std::string all;
    const char* const commands[] = {VARNOCK_SOURCE_DIR "/scripts/install", VARNOCK_SOURCE_DIR "/release/install"};
    for (const char* command : commands) {
      const fs::path home = root / fs::path(command).parent_path().filename();
      const fs::path own = home / ".local/share/applications/other-app.desktop";
      fs::create_directories(own.parent_path());
      std::ofstream(own) << "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/true\n";
      const Argv env{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
      const std::string user = ::getpwuid(::getuid()) ? ::getpwuid(::getuid())->pw_name : std::to_string(::getuid());
      const std::string app = (home / ".local/share/Programs/Varnock").string();
      const std::string label = std::string(command) + " --uninstall: ";
      auto [status, out] = run({"/bin/bash", command, "--uninstall"}, env);
      if (status != 0 || out != "Varnock was not installed for " + user + " (nothing at " + app + ")\n")
        all += label + "with nothing installed, status " + std::to_string(status) + ": " + out;
      if (!fs::exists(own)) all += label + "removed the user's own menu entry\n";
      if (fs::exists(app)) all += label + "made the program folder\n";

      auto [installed, install_out] =
          run({"/bin/bash", VARNOCK_SOURCE_DIR "/scripts/install", "--program", VARNOCK_BINARY}, env);
      if (installed != 0) {
        all += label + "the install failed: " + install_out;
        continue;
      }
      std::tie(status, out) = run({"/bin/bash", command, "--uninstall"}, env);
      if (status != 0 || out != "Varnock removed for " + user + " from " + app + "\n")
        all += label + "after an install, status " + std::to_string(status) + ": " + out;
    }
    return all;
  });
  EXPECT_EQ(failures, "");
  fs::remove_all(root);
}

}  // namespace
}  // namespace varnock::testing
