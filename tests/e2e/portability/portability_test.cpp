// What a release needs of the desktop it runs on. The built program against the portability baseline
// (release/baseline.txt); small programs linked here with a library or a symbol version the baseline
// leaves out, named by the check and refused by the release command before it writes the site; the
// README's package lines against the baseline; the install step, which asks the loader before it
// copies anything and names the one line that installs what is missing, then installs once it is
// there; and the version the program tells. The install step runs as a user without privileges,
// umask 002.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <grp.h>
#include <sys/mount.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/minizip_reader.h"
#include "release/baseline.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "support/waits.h"
#include "unit/release/release_fixture.h"
#include "update_settings.h"

namespace varnock::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

const fs::path kSource = VARNOCK_SOURCE_DIR;
const fs::path kBaseline = kSource / "release" / "baseline.txt";

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

struct Ran {
  int status;
  std::string out, err;
};

// Runs `argv` with exactly `env` (as "nobody" with umask 002 when the test is root and `as_user`), its
// standard output and error kept apart; killed after a minute.
Ran run(const Argv& argv, const Argv& env, const fs::path& scratch, bool as_user = true) {
  const fs::path out = scratch / "run.out", err = scratch / "run.err";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (as_user && ::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
    ::umask(002);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  const int status = pid < 0 ? -1 : wait_for_exit(pid, 60s);
  return {status, text_of(out), text_of(err)};
}

// Everything below `root` to the user the runs become.
void hand_over(const fs::path& root) {
  give_to_unprivileged(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (::geteuid() == 0) (void)!::lchown(e.path().c_str(), kNobody, kNobody);
  }
}

std::string run_user_name() {
  const passwd* pw = ::getpwuid(::geteuid() == 0 ? kNobody : ::geteuid());
  return pw ? pw->pw_name : "";
}

// Compiles C `source` into `dir`/`name` with the system's compiler and `options`.
fs::path compile(const fs::path& dir, const std::string& name, const std::string& source, const Argv& options = {}) {
  const fs::path c = dir / (name + ".c"), program = dir / name;
  write_text(c, source);
  Argv argv{"/usr/bin/cc", "-o", program.string(), c.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  const Ran built = run(argv, {"PATH=/usr/bin:/bin"}, dir, false);
  EXPECT_EQ(built.status, 0) << name << ": " << built.err;
  return program;
}

release::Baseline the_baseline() {
  auto baseline = release::read_baseline(kBaseline);
  EXPECT_TRUE(baseline) << baseline.error();
  return baseline ? *baseline : release::Baseline{};
}

constexpr const char* kPlainMain = "int main(void) { return 0; }\n";
// libbz2: Debian's soname is libbz2.so.1.0, Fedora's libbz2.so.1, so it is no part of the baseline.
constexpr const char* kBzip2Main = "const char* BZ2_bzlibVersion(void);\nint main(void) { return BZ2_bzlibVersion() == 0; }\n";
// arc4random came with glibc 2.36; Ubuntu 22.04 has 2.35.
constexpr const char* kArc4Main = "#include <stdlib.h>\nint main(void) { return (int)(arc4random() & 1u); }\n";
constexpr const char* kBothMain =
    "#include <stdlib.h>\nconst char* BZ2_bzlibVersion(void);\n"
    "int main(void) { return BZ2_bzlibVersion() == 0 && (arc4random() & 1u); }\n";

TEST(Baseline, TheBuiltProgramNeedsNothingOutsideIt) {
  auto kept = release::check_program_baseline(VARNOCK_BINARY, kBaseline);
  EXPECT_TRUE(kept) << kept.error();
  auto needs = release::read_program_needs(fs::path(VARNOCK_BINARY));
  ASSERT_TRUE(needs) << needs.error();
  EXPECT_GT(needs->libraries.size(), 5u);
  EXPECT_GT(needs->versions.size(), 5u);
}

// A library or a symbol version outside the baseline, linked in on purpose: each is named.
TEST(Baseline, EachNeedOutsideItIsNamed) {
  const fs::path dir = make_temp_folder("varnock-baseline");
  const release::Baseline baseline = the_baseline();
  struct Case {
    const char* name;
    const char* source;
    Argv options;
    std::vector<std::string> outside;
  } cases[] = {
      {"the C library alone", kPlainMain, {}, {}},
      {"a library outside", kBzip2Main, {"-l:libbz2.so.1.0"}, {"libbz2.so.1.0"}},
      {"a symbol version newer than the oldest system's", kArc4Main, {}, {"GLIBC_2.36 (of libc.so.6)"}},
      {"both", kBothMain, {"-l:libbz2.so.1.0"}, {"libbz2.so.1.0", "GLIBC_2.36 (of libc.so.6)"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = compile(dir, "program" + std::to_string(n++), c.source, c.options);
    auto needs = release::read_program_needs(program);
    ASSERT_TRUE(needs) << needs.error();
    EXPECT_EQ(release::outside_baseline(*needs, baseline), c.outside);
  }
  fs::remove_all(dir);
}

// A damaged or foreign file is refused with a reason, never read past its end.
TEST(Baseline, AFileThatIsNoProgramIsRefused) {
  const std::string program = text_of(VARNOCK_BINARY);
  std::string wrong_table = program;
  wrong_table[0x28] = '\xff';  // the section table's offset, far beyond the file
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"empty", ""}, {"a script", "#!/bin/sh\necho hello\n"}, {"cut short", program.substr(0, 200)},
           {"section table outside", wrong_table}, {"32-bit", std::string("\x7f" "ELF\x01\x01", 6) + std::string(64, '\0')}}) {
    SCOPED_TRACE(name);
    auto needs = release::read_program_needs(std::string_view(bytes));
    EXPECT_FALSE(needs);
  }
}

TEST(Baseline, AnEntryThatIsNotOneIsNamedByItsLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"library libz.so.1 zlib1g\n", "line 1: comes before the systems line"},
      {"systems a b\nlibrary libz.so.1 zlib1g\n", "line 2: needs a name and 2 packages, one for each system"},
      {"systems a\nversion GLIBC_ 2.x\n", "line 2: a version line is a prefix and its newest version, such as GLIBC_ 2.35"},
      {"systems a\ncommand gio $(reboot)\n", "line 2: \"$(reboot)\" is not a name"},
      {"# nothing\n", "it names no systems"},
  };
  for (const auto& c : cases) {
    auto parsed = release::parse_baseline(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// The README's package line for each system is the baseline's packages for it, with unzip.
TEST(Baseline, TheReadmeGivesEachSystemsLineFromIt) {
  const release::Baseline baseline = the_baseline();
  const std::string readme = text_of(kSource / "README.md");
  for (std::size_t column = 0; column < baseline.systems.size(); ++column) {
    const std::string& system = baseline.systems[column];
    std::string line = system == "fedora" ? "    sudo dnf install" : "    sudo apt install";
    std::vector<std::string> named;
    // In the file's order: libraries, then commands, each package once.
    std::string text = text_of(kBaseline);
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      std::istringstream words(l.substr(0, l.find('#')));
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w.size() < 2 || (w[0] != "library" && w[0] != "command")) continue;
      const std::string& package = w.at(2 + column);
      if (package == "-" || std::find(named.begin(), named.end(), package) != named.end()) continue;
      named.push_back(package);
      line += " " + package;
    }
    line += " unzip";
    EXPECT_NE(readme.find("\n" + line + "\n"), std::string::npos) << system << " needs the line\n" << line;
  }
}

// The release command builds, then holds the program to the tree's baseline: one that needs more is
// refused, each need named, and the site is not written.
class ReleaseBaseline : public ReleaseWorld {
 protected:
  void SetUp() override {
    ReleaseWorld::SetUp();
    // A release builds only from a clean checkout: the tree's baseline is committed in it.
    fs::copy_file(kBaseline, source_ / "release" / "baseline.txt", fs::copy_options::overwrite_existing);
    ASSERT_EQ(git({"add", "release/baseline.txt"}), 0);
    ASSERT_EQ(git({"-c", "user.name=Maintainer", "-c", "user.email=maintainer@example.test", "commit", "-q", "-m", "baseline"}), 0);
  }

  Run release_with(const fs::path& program) {
    auto builder = [&](const release::BuildRequest& b) -> Result<release::BuiltProgram, std::string> {
      return release::BuiltProgram{program, b.public_key, b.functions_host, b.downloads_host, b.version};
    };
    PassphrasePipe pipe(kPassphrase);
    auto r = request("0.1.50", 1700000000);
    r.passphrase_fd = pipe.fd();
    std::ostringstream out, err;
    const int status = release::run_release(r, release::keeping_to_baseline(builder), out, err);
    return {status, out.str(), err.str()};
  }
};

TEST_F(ReleaseBaseline, AProgramNeedingMoreIsRefusedBeforeTheSiteIsWritten) {
  const fs::path bzip2 = compile(root_, "bzip2-program", kBothMain, {"-l:libbz2.so.1.0"});
  const auto refused = release_with(bzip2);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "varnock-release: refused: the program could not be built: " + bzip2.string() +
                             " needs what the portability baseline " +
                             (root_ / "build" / "tree" / "release" / "baseline.txt").string() +
                             " does not allow: libbz2.so.1.0, GLIBC_2.36 (of libc.so.6)\n");
  // Nothing of the site is written: at most the run's own lock file stands there.
  std::vector<std::string> written;
  if (fs::exists(site_)) {
    for (const auto& e : fs::recursive_directory_iterator(site_)) {
      if (e.path().filename() != ".varnock-release.lock") written.push_back(e.path().lexically_relative(site_).string());
    }
  }
  EXPECT_EQ(written, std::vector<std::string>{});

  const auto released = release_with(compile(root_, "plain-program", kPlainMain));
  EXPECT_EQ(released.status, 0) << released.err;
  // The release carries the baseline beside its install step.
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(site_)) {
    if (e.path().extension() != ".zip") continue;
    auto archive = platform::make_minizip_reader()->open(e.path());
    ASSERT_TRUE(archive);
    for (std::uint64_t i = 0; i < (*archive)->entry_count(); ++i) entries.push_back((*archive)->entry(i)->name);
  }
  EXPECT_NE(std::find(entries.begin(), entries.end(), "Varnock/baseline.txt"), entries.end());
}

// An unpacked release whose program needs a library this system does not have (made here, kept out
// of the loader's reach until the test lets it in) and the C++ runtime, with the install step, icons
// and baseline of this tree; the baseline also names the library's package on each system.
class InstallStep : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_folder("varnock-install-step");
    libs_ = root_ / "libs";
    fs::create_directories(libs_);
    fs::create_directories(root_ / "Varnock" / "icons");
    compile(libs_, "libvarnock-probe.so.1", "int varnock_probe(void) { return 0; }\n",
            {"-shared", "-fPIC", "-Wl,-soname,libvarnock-probe.so.1"});
    // Writes its menu entry's Exec line as the real program does; needs the library to start.
    compile(root_ / "Varnock", "varnock",
            "#include <stdio.h>\n#include <string.h>\nint varnock_probe(void);\n"
            "int main(int argc, char** argv) {\n"
            "  if (argc == 3 && strcmp(argv[1], \"--varnock-desktop-exec\") == 0) { printf(\"%s %%u\\n\", argv[2]); return 0; }\n"
            "  return varnock_probe();\n}\n",
            {"-L" + libs_.string(), "-l:libvarnock-probe.so.1", "-Wl,--no-as-needed", "-lstdc++"});
    fs::remove(root_ / "Varnock" / "varnock.c");
    fs::copy_file(kSource / "release" / "install", root_ / "Varnock" / "install");
    for (const char* icon : {"32x32", "128x128", "128x128@2x", "icon"}) {
      fs::copy_file(kSource / "shell" / "config" / "icons" / (std::string(icon) + ".png"),
                    root_ / "Varnock" / "icons" / (std::string(icon) + ".png"));
    }
    write_baseline(text_of(kBaseline));
    // The tools a user's system has, without gio where a case says so, or with a gio that fails.
    for (const char* folder : {"tools", "tools-without-gio", "tools-with-failing-gio"}) {
      fs::create_directories(root_ / folder);
      for (const char* tool : kTools) {
        const fs::path found = fs::path("/usr/bin") / tool;
        if (fs::exists(found) && (std::string(tool) != "gio" || std::string(folder) == "tools")) {
          fs::create_symlink(found, root_ / folder / tool);
        }
      }
    }
    write_text(root_ / "tools-with-failing-gio" / "gio", "#!/bin/sh\necho 'gio: no room left on the disk' >&2\nexit 1\n");
    fs::permissions(root_ / "tools-with-failing-gio" / "gio", fs::perms::owner_all | fs::perms::group_read |
                                                                  fs::perms::group_exec | fs::perms::others_read |
                                                                  fs::perms::others_exec);
    hand_over(root_);
  }
  void TearDown() override {
    // Folders a case closed to their owner are opened again so that they can go.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_);
  }

  // The unpacked baseline: `text` with the test library's packages.
  void write_baseline(const std::string& text) {
    write_text(root_ / "Varnock" / "baseline.txt",
               text + "library libvarnock-probe.so.1 probe-deb12 probe-deb13 probe-ubu22 probe-ubu24 probe-ubu26 probe-fedora\n");
    give_to_unprivileged(root_ / "Varnock" / "baseline.txt");
  }

  Ran install(const std::string& os_release, bool library_loads, bool has_gio = true) {
    write_text(root_ / "os-release", os_release);
    return install_with({"VARNOCK_INSTALL_OS_RELEASE=" + (root_ / "os-release").string()}, library_loads,
                        has_gio ? "tools" : "tools-without-gio");
  }
  // The install step of `folder` (the unpacked one by default), with `env` beside HOME and PATH.
  Ran install_with(Argv env, bool library_loads, const std::string& tools, const fs::path& folder = {}) {
    env.push_back("HOME=" + home().string());
    env.push_back("PATH=" + (root_ / tools).string());
    if (library_loads) env.push_back("LD_LIBRARY_PATH=" + libs_.string());
    return run({"/bin/bash", ((folder.empty() ? root_ / "Varnock" : folder) / "install").string()}, env, root_);
  }
  fs::path home() const { return root_ / "home"; }
  fs::path app() const { return home() / ".local" / "share" / "Programs" / "Varnock"; }
  // Everything below the home, as "path" for folders and "path size" for files.
  std::vector<std::string> home_tree() const {
    std::vector<std::string> tree;
    if (!fs::exists(home())) return tree;
    for (const auto& e : fs::recursive_directory_iterator(home())) {
      std::string line = e.path().lexically_relative(home()).string();
      if (e.is_regular_file()) line += " " + std::to_string(e.file_size());
      tree.push_back(line);
    }
    std::sort(tree.begin(), tree.end());
    return tree;
  }

  // The shell's usual tools, as the release's end-to-end test gives its organizer.
  static constexpr const char* kTools[] = {"bash", "sh", "env", "timeout", "awk", "mawk", "grep", "dirname", "basename",
                                           "id", "mkdir", "cp", "chmod", "mv", "rm", "cat", "mktemp", "readlink", "find",
                                           "rmdir", "getent", "cut", "getconf", "ln", "gio", "update-desktop-database"};
  fs::path root_, libs_;
};

TEST_F(InstallStep, AMissingLibraryStopsItWithTheLineThatInstallsItOnThisSystem) {
  const std::string lacks = "Varnock cannot be installed yet: this system lacks libvarnock-probe.so.1 (libraries it needs).\n";
  const std::string as_root = "Run this as root (or with sudo), then run this install again:\n";
  const std::string file = (root_ / "os-release").string();
  // Systems the step knows no line for: the one it saw is named, with where each system's line is.
  const auto elsewhere = [&](const std::string& seen) {
    return lacks + "This install knows no package line for " + seen +
           ": install what provides them with its package manager (the README's \"Installing a release\" gives the "
           "line of each system Varnock runs on), then run this install again.\n";
  };
  const struct {
    const char* os_release;
    std::string said;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n", lacks + as_root + "apt-get install probe-deb12\n"},
      {"ID=debian\nVERSION_ID=\"13\"\n", lacks + as_root + "apt-get install probe-deb13\n"},
      {"ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n", lacks + as_root + "apt-get install probe-ubu22\n"},
      {"ID=ubuntu\nVERSION_ID=\"24.04\"\n", lacks + as_root + "apt-get install probe-ubu24\n"},
      {"ID=ubuntu\nVERSION_ID='26.04'\n", lacks + as_root + "apt-get install probe-ubu26\n"},
      // Debian testing and unstable name no version; they keep Debian 13's package names.
      {"PRETTY_NAME=\"Debian GNU/Linux forky/sid\"\nNAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=forky\nID=debian\n",
       lacks + as_root + "apt-get install probe-deb13\n"},
      {"ID=debian\nPRETTY_NAME=\"Debian GNU/Linux forky/sid\"\n", lacks + as_root + "apt-get install probe-deb13\n"},
      // Systems built on one of them, by what they say they derive from.
      {"NAME=\"Linux Mint\"\nVERSION=\"22 (Wilma)\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=\"22\"\n"
       "VERSION_CODENAME=wilma\nUBUNTU_CODENAME=noble\n",
       lacks + as_root + "apt-get install probe-ubu24\n"},
      {"NAME=\"Pop!_OS\"\nID=pop\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=\"22.04\"\nUBUNTU_CODENAME=jammy\n"
       "VERSION_CODENAME=jammy\n",
       lacks + as_root + "apt-get install probe-ubu22\n"},
      {"PRETTY_NAME=\"Raspbian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\nID=raspbian\nID_LIKE=debian\n",
       lacks + as_root + "apt-get install probe-deb12\n"},
      {"ID=linuxmint\nID_LIKE=debian\nVERSION_ID=\"6\"\nVERSION_CODENAME=faye\nDEBIAN_CODENAME=bookworm\n",
       lacks + as_root + "apt-get install probe-deb12\n"},
      // The format as written by hand: CR line ends, no last newline, comments and blank lines.
      {"ID=debian\r\nVERSION_ID=\"12\"\r\n", lacks + as_root + "apt-get install probe-deb12\n"},
      {"ID=ubuntu\nVERSION_ID=\"24.04\"", lacks + as_root + "apt-get install probe-ubu24\n"},
      {"# by hand\n\n  # ID=fedora\nID=debian\nVERSION_ID=13\n", lacks + as_root + "apt-get install probe-deb13\n"},
      // Systems the step does not know, named as their file names them (escapes taken, nothing run).
      {"ID=fedora\nVERSION_ID=43\nPRETTY_NAME=\"Fedora Linux 43 (\\\"Work\\\" \\$HOME \\`x\\`)\"\n",
       elsewhere("Fedora Linux 43 (\"Work\" $HOME `x`) (as " + file + " names it)")},
      {"ID=debian\nVERSION_ID=\"11\"\nVERSION_CODENAME=bullseye\n", elsewhere("debian 11 (as " + file + " names it)")},
      {"ID=ubuntu\nVERSION_ID=\"25.10\"\n", elsewhere("ubuntu 25.10 (as " + file + " names it)")},
      {"ID=\"$(id)\"\nNAME='Made $(id)'\n", elsewhere("Made $(id) (as " + file + " names it)")},
      {"", elsewhere("this system (its " + file + " names none)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_release);
    const Ran ran = install(c.os_release, false);
    EXPECT_EQ(ran.status, 3);
    EXPECT_EQ(ran.err, c.said);
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(fs::exists(root_ / "home" / ".local")) << "something was installed";
  }
}

TEST_F(InstallStep, AMissingProgramOfTheStepIsNamedWithItsPackageToo) {
  const std::string debian12 = "ID=debian\nVERSION_ID=12\n";
  Ran ran = install(debian12, true, false);
  EXPECT_EQ(ran.status, 3);
  EXPECT_EQ(ran.err, "Varnock cannot be installed yet: this system lacks gio (a program this install runs).\n"
                     "Run this as root (or with sudo), then run this install again:\napt-get install libglib2.0-bin\n");
  ran = install(debian12, false, false);
  EXPECT_EQ(ran.status, 3);
  EXPECT_EQ(ran.err, "Varnock cannot be installed yet: this system lacks libvarnock-probe.so.1 (libraries it needs) and gio (a "
                     "program this install runs).\nRun this as root (or with sudo), then run this install again:\n"
                     "apt-get install probe-deb12 libglib2.0-bin\n");
  EXPECT_FALSE(fs::exists(root_ / "home" / ".local"));
}

// /etc/os-release, else /usr/lib/os-release: the first of the files that can be read.
TEST_F(InstallStep, TheFirstOsReleaseThatCanBeReadNamesTheSystem) {
  const fs::path closed = root_ / "closed-os-release", debian13 = root_ / "debian13-os-release";
  write_text(closed, "ID=debian\nVERSION_ID=12\n");
  fs::permissions(closed, fs::perms::none);
  write_text(debian13, "ID=debian\nVERSION_ID=13\n");
  const std::string lacks = "Varnock cannot be installed yet: this system lacks libvarnock-probe.so.1 (libraries it needs).\n";
  const struct {
    std::string files, said;
  } cases[] = {
      {closed.string() + ":" + debian13.string(), lacks + "Run this as root (or with sudo), then run this install again:\napt-get install probe-deb13\n"},
      {(root_ / "none").string() + ":" + debian13.string(), lacks + "Run this as root (or with sudo), then run this install again:\napt-get install probe-deb13\n"},
      {closed.string() + ":" + (root_ / "none").string(),
       lacks + "This install knows no package line for this system (whose os-release could not be read): install what provides them with "
               "its package manager (the README's \"Installing a release\" gives the line of each system Varnock runs on), then run "
               "this install again.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    const Ran ran = install_with({"VARNOCK_INSTALL_OS_RELEASE=" + c.files}, false, "tools");
    EXPECT_EQ(ran.status, 3);
    EXPECT_EQ(ran.err, c.said);
  }
}

// A C library or C++ runtime older than the baseline allows is said first, in one sentence, with no
// package line; nothing is installed. The loader is the judge: a program that loads installs.
TEST_F(InstallStep, ASystemOlderThanTheBaselineIsToldSoFirst) {
  const std::string baseline = text_of(kBaseline);
  const auto raised = [&](const std::string& from, const std::string& to) {
    std::string text = baseline;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const std::string has = std::string("and this system has glibc ") + ::gnu_get_libc_version() + " and the C++ runtime GLIBCXX_3.4.";
  const struct {
    std::string baseline, glibc, cxx;
  } cases[] = {
      {raised("version GLIBC_ 2.35", "version GLIBC_ 2.99"), "2.99", "3.4.30"},
      {raised("version GLIBCXX_ 3.4.30", "version GLIBCXX_ 3.4.99"), "2.35", "3.4.99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.glibc + " " + c.cxx);
    write_baseline(c.baseline);
    const Ran ran = install("ID=debian\nVERSION_ID=11\n", false);
    EXPECT_EQ(ran.status, 3);
    const std::string sentence = "Varnock cannot be installed on this system, which is too old for it: Varnock needs glibc " + c.glibc +
                                 " and the C++ runtime GLIBCXX_" + c.cxx +
                                 " or later (those of Debian 12 and Ubuntu 22.04, the oldest systems it runs on), " + has;
    EXPECT_EQ(ran.err.substr(0, sentence.size()), sentence) << ran.err;
    const std::string last = ".\nNo package brings these: Varnock needs a newer system.\n";
    ASSERT_GE(ran.err.size(), last.size());
    EXPECT_EQ(ran.err.substr(ran.err.size() - last.size()), last) << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 2) << ran.err;
    EXPECT_EQ(home_tree(), std::vector<std::string>{});

    const Ran loads = install("ID=debian\nVERSION_ID=11\n", true);
    EXPECT_EQ(loads.status, 0) << loads.err;
    fs::remove_all(home());
  }
}

// A program file that may not be run is said to be one, with the fix, and nothing is installed; the
// step itself runs through bash even when its own run bit is gone.
TEST_F(InstallStep, AProgramFileThatLostItsRunBitIsSaidToHaveLostIt) {
  fs::permissions(root_ / "Varnock" / "varnock", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root_ / "Varnock" / "install", fs::perms::owner_read | fs::perms::owner_write);
  const Ran ran = install("ID=debian\nVERSION_ID=12\n", true);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Varnock cannot be installed from " + (root_ / "Varnock").string() +
                         ": the program file there, varnock, lost its run permission when the archive was unpacked (not every "
                         "unpacking tool keeps it).\nUnpack the archive with unzip (unzip Varnock-linux-x86_64.zip), then run "
                         "Varnock/install again.\n");
  EXPECT_EQ(home_tree(), std::vector<std::string>{});
}

// The unpacked folder on a file system mounted noexec (a tmpfs in a mount namespace of the test's own).
TEST_F(InstallStep, AProgramOnAFileSystemThatRunsNoProgramIsSaidToLieThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const fs::path mounted = root_ / "noexec", result = root_ / "noexec-result";
  fs::create_directories(mounted);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 120;
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", mounted.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0755") == 0) {
      std::error_code ec;
      fs::copy(root_ / "Varnock", mounted / "Varnock", fs::copy_options::recursive, ec);
      hand_over(mounted);
      const Ran ran = install_with({"VARNOCK_INSTALL_OS_RELEASE=/nonexistent"}, true, "tools", mounted / "Varnock");
      write_text(result, std::to_string(ran.status) + "\n" + ran.err);
      status = 0;
    }
    ::_exit(status);
  }
  ASSERT_EQ(wait_for_exit(pid, 60s), 0) << "no mount namespace with a noexec tmpfs";
  EXPECT_EQ(text_of(result), "1\nVarnock cannot be installed from " + (mounted / "Varnock").string() +
                                 ": that folder is on a file system that does not let programs run (mounted noexec), so the "
                                 "program there cannot even be tried.\nUnpack the archive in a folder in your home (there: unzip "
                                 "Varnock-linux-x86_64.zip), then run Varnock/install from it.\n");
  EXPECT_EQ(home_tree(), std::vector<std::string>{});
}

// Nothing is installed unless all of it can be: a folder it cannot write in stops it before the first
// copy, and a step failing midway (here gio) undoes every file and folder it made.
TEST_F(InstallStep, NothingIsInstalledUnlessAllOfItCanBe) {
  const std::string user = run_user_name();
  const std::string again = ". Nothing was changed; once " + user + " can write there, run this install again.\n";
  const struct {
    const char* name;
    std::vector<std::string> closed;  // folders made below the home first, then closed to their owner
    std::string tools, said;
  } cases[] = {
      {"home", {""}, "tools",
       "Varnock was not installed: " + user + " cannot write in the home folder " + home().string() +
           ", where the install puts the program (" + app().string() + ")" + again},
      {"configuration", {".config"}, "tools",
       "Varnock was not installed: " + user + " cannot write in " + (home() / ".config").string() +
           ", where the install puts the setting that makes it the handler of varnock: addresses (mimeapps.list)" + again},
      {"icons", {".local/share/icons/hicolor/128x128"}, "tools",
       "Varnock was not installed: " + user + " cannot write in " + (home() / ".local/share/icons/hicolor/128x128").string() +
           ", where the install puts its icons (" + (home() / ".local/share/icons/hicolor/128x128/apps").string() + ")" + again},
      {"gio fails", {}, "tools-with-failing-gio",
       "Varnock was not installed: making Varnock the handler of varnock: addresses in " + (home() / ".config/mimeapps.list").string() +
           " failed (gio: no room left on the disk). What the install had changed is back as it was; once that is mended, run "
           "this install again.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(home());
    for (const auto& folder : c.closed) fs::create_directories(home() / folder);
    hand_over(home());
    for (const auto& folder : c.closed) fs::permissions(home() / folder, fs::perms::owner_read | fs::perms::owner_exec);
    const auto before = home_tree();
    const Ran ran = install_with({"VARNOCK_INSTALL_OS_RELEASE=/nonexistent"}, true, c.tools);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, c.said);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(home_tree(), before);
    for (const auto& folder : c.closed) fs::permissions(home() / folder, fs::perms::owner_all);
    fs::remove_all(home());
  }
}

// An install again that fails midway leaves the copy installed before as it was.
TEST_F(InstallStep, AnInstallAgainThatFailsLeavesTheEarlierCopy) {
  ASSERT_EQ(install_with({}, true, "tools").status, 0);
  const std::string installed = text_of(app() / "varnock");
  const auto before = home_tree();
  // A newer program: the same with a byte more.
  write_text(root_ / "Varnock" / "varnock", text_of(root_ / "Varnock" / "varnock") + "!");
  const Ran ran = install_with({}, true, "tools-with-failing-gio");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(home_tree(), before);
  EXPECT_EQ(text_of(app() / "varnock"), installed);
}

// Once what the line installs is there, the same command installs, the baseline beside the step.
TEST_F(InstallStep, OnceTheLibraryLoadsTheSameCommandInstalls) {
  const std::string debian13 = "ID=debian\nVERSION_ID=13\n";
  ASSERT_EQ(install(debian13, false).status, 3);
  const Ran ran = install(debian13, true);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Varnock installed for " + run_user_name() + " as " + (app() / "varnock").string() + "\n");
  for (const char* file : {"varnock", "install", "baseline.txt", "icons/icon.png"}) EXPECT_TRUE(fs::exists(app() / file)) << file;
}

// A program the loader cannot start at all (here: its loader is missing) stops the step with the
// loader's own words, and nothing is installed.
TEST_F(InstallStep, AProgramThatCannotStartHereStopsIt) {
  compile(root_ / "Varnock", "varnock", kPlainMain, {"-Wl,--dynamic-linker=/nonexistent/ld-varnock.so"});
  hand_over(root_);
  const Ran ran = install("ID=debian\nVERSION_ID=12\n", true);
  EXPECT_EQ(ran.status, 3);
  EXPECT_EQ(ran.err.rfind("Varnock cannot be installed yet: the program cannot be started on this system:\n", 0), 0u) << ran.err;
  EXPECT_FALSE(fs::exists(root_ / "home" / ".local"));
}

// The version and build number, without a display; and the first line of every start.
TEST(Version, TheProgramTellsItsVersionAndEachStartNamesIt) {
  const fs::path home = make_temp_folder("varnock-version");
  hand_over(home);
  const std::string version = std::string("Varnock ") + build_settings::kVersion + " (build " + build_settings::kBuildNumber + ")";
  const Argv env{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  const Ran told = run({VARNOCK_BINARY, "--version"}, env, home);
  EXPECT_EQ(told.status, 0);
  EXPECT_EQ(told.out, version + "\n");
  EXPECT_EQ(told.err, "");
  // With no display the start ends soon after its first line.
  const Ran started = run({VARNOCK_BINARY}, env, home);
  EXPECT_NE(started.status, 0);
  EXPECT_EQ(started.err.substr(0, started.err.find('\n') + 1), version + " starting\n") << started.err;
  fs::remove_all(home);
}

}  // namespace
}  // namespace varnock::testing
