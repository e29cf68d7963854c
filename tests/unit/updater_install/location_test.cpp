#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install_fixture.h"
#include "platform/linux/posix_processes.h"
#include "updater/install_location.h"

namespace varnock::updater::testing {
namespace {

class Location : public InstallFixture {
 protected:
  std::string verdict(const fs::path& program) {
    auto v = check_install_location(program, lane(), updater);
    if (auto* p = std::get_if<fs::path>(&v)) return "dir:" + p->string();
    return std::get<std::string>(v);
  }
  fs::path make_program(const fs::path& dir, const std::string& exe = "varnock") {
    write_file(dir / exe, "program");
    return dir / exe;
  }
};

TEST_F(Location, VerdictTable) {
  const fs::path accepted = make_program(app);
  struct Case {
    std::string name;
    fs::path program;
    std::string expected;
  };
  fs::create_directories(profile / "elsewhere");
  fs::create_directory_symlink(local / "Programs", profile / "linked");
  std::vector<Case> cases = {
      {"accepted", accepted, "dir:" + app.string()},
      {"folder name in lower case", make_program(local / "Programs" / "varnock"), "install location"},
      {"program named otherwise", make_program(local / "Programs2" / "Varnock", "Varnock.exe"), "install location"},
      {"directly in the profile", make_program(profile), "install location"},
      {"below the temporary folder", make_program(root / "tmp" / "Varnock"), "install location"},
      {"outside the profile", make_program(root / "Varnock"), "install location"},
      {"AppData/Local/Temp in any case", make_program(profile / "appdata" / "LOCAL" / "Temp" / "x" / "Varnock"),
       "install location"},
      {"build/varnock in any case", make_program(profile / "src" / "Build" / "VARNOCK" / "Varnock"), "install location"},
      // The pattern is matched in the folder's own path: a user's ~/build/Varnock is no build output.
      {"a Varnock folder inside a folder named build", make_program(profile / "build" / "Varnock"),
       "dir:" + (profile / "build" / "Varnock").string()},
      {"through a link", profile / "linked" / "Varnock" / "varnock", "install location"},
      {"dot-dot leaving the profile", profile / ".." / "Varnock" / "varnock", "install location"},
      {"dot-dot staying inside", profile / "elsewhere" / ".." / "AppData" / "Local" / "Programs" / "Varnock" / "varnock",
       "install location"},
      {"dot component", profile / "." / "AppData" / "Local" / "Programs" / "Varnock" / "varnock", "install location"},
      {"relative", fs::path("Programs/Varnock/varnock"), "install location"},
      // The updater's folders hold the replaced version, staged releases and helper copies.
      {"the previous folder", make_program(previous), "install location"},
      {"a staged release", make_program(staged), "install location"},
      {"directly in the updater folder", make_program(updater / "Varnock"), "install location"},
      {"empty", fs::path(), "path"},
      {"no parent", fs::path("varnock"), "path"},
  };
  make_program(root / "Varnock");
  for (const auto& c : cases) EXPECT_EQ(verdict(c.program), c.expected) << c.name;
}

TEST_F(Location, NoProfileFolder) {
  ScopedEnv a("USERPROFILE", std::nullopt), b("HOME", std::nullopt);
  EXPECT_EQ(verdict(make_program(app)), "profile");
}

TEST_F(Location, InstallationFolderThatIsTheProfileItself) {
  const fs::path program = make_program(app);
  ScopedEnv p("USERPROFILE", app.string());
  EXPECT_EQ(verdict(program), "install location");
}

TEST_F(Location, LinkedUpdaterOrProfileFolder) {
  const fs::path program = make_program(app);
  fs::create_directory_symlink(updater, root / "updater-link");
  EXPECT_EQ(std::get<std::string>(check_install_location(program, lane(), root / "updater-link")), "install location");
  fs::create_directory_symlink(profile, root / "profile-link");
  ScopedEnv p("USERPROFILE", (root / "profile-link").string());
  EXPECT_EQ(verdict(program), "install location");
}

TEST_F(Location, UpdaterFolderOnAnotherFileSystem) {
  std::string tmpl = root.string().rfind("/dev/shm/", 0) == 0 ? "/tmp/varnock-updater-XXXXXX"
                                                              : "/dev/shm/varnock-updater-XXXXXX";
  if (!::mkdtemp(tmpl.data())) GTEST_SKIP() << "no second file system";
  const fs::path program = make_program(app);
  auto v = check_install_location(program, lane(), fs::path(tmpl));
  fs::remove_all(tmpl);
  EXPECT_EQ(std::get<std::string>(v), "install location");
}

TEST_F(Location, LeftoverProbeFileMeansReadOnly) {
  const fs::path program = make_program(app);
  procs->set_pid(777);
  write_file(app / ".varnock-update-probe-777", "");
  EXPECT_EQ(verdict(program), "read-only");
  fs::remove(app / ".varnock-update-probe-777");
  write_file(app.parent_path() / ".varnock-update-probe-777", "");
  EXPECT_EQ(verdict(program), "read-only");
  fs::remove(app.parent_path() / ".varnock-update-probe-777");
  EXPECT_EQ(verdict(program), "dir:" + app.string());
  EXPECT_FALSE(fs::exists(app / ".varnock-update-probe-777"));
}

// A copy replaced on disk while it runs (a re-install renames a new file over its name): the kernel
// then shows its path with " (deleted)", and the installation is still the folder it started from.
TEST_F(Location, ProgramPathOfACopyReplacedWhileItRuns) {
  const fs::path program = make_program(app);
  struct stat running;
  ASSERT_EQ(::stat(program.c_str(), &running), 0);
  const fs::path marked = app / "varnock (deleted)";
  auto from_link = [&](const std::string& link) {
    auto p = platform::linux_impl::program_path_from_link(link, running);
    return p ? p->string() : std::string("none");
  };
  EXPECT_EQ(from_link(program.string()), program.string()) << "running file in place";
  // Unlinked and nothing at its name yet, then a new file renamed over the name.
  fs::rename(program, root / "kept-open");
  EXPECT_EQ(from_link(program.string() + " (deleted)"), program.string());
  write_file(program, "the re-installed program");
  EXPECT_EQ(from_link(program.string() + " (deleted)"), program.string());
  // A file whose own name ends so, and which is the running file, keeps its name.
  fs::rename(root / "kept-open", marked);
  EXPECT_EQ(from_link(marked.string()), marked.string());
  EXPECT_EQ(from_link("varnock"), "none");
  EXPECT_EQ(from_link(""), "none");
  EXPECT_EQ(verdict(app / "varnock"), "dir:" + app.string()) << "the stripped path is the installation";
}

TEST(SameVolume, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"", "", true},       {"", "/tmp", false},       {"/tmp", "", false},  {"rel/a", "rel/b", true},
      {"a", "b", false},    {"/tmp", "rel", false},    {"/tmp/x/y", "/tmp", true},
      {"/tmp", "/proc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_volume(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(PidText, DecimalWithoutPadding) {
  EXPECT_EQ(pid_text(0), "0");
  EXPECT_EQ(pid_text(4294967295u), "4294967295");
  EXPECT_EQ(probe_file_name(31), ".varnock-update-probe-31");
}

}  // namespace
}  // namespace varnock::updater::testing
