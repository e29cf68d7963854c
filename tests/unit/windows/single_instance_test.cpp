// A second start: the return test, what the running instance does, the hand-over over the
// instance socket, and registering the return scheme for the user.
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "app/page_events.h"
#include "app/single_instance.h"
#include "base/file_replace.h"
#include "base/path_trust.h"
#include "platform/fake/fake_app.h"
#include "platform/fake/fake_links.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/xdg_scheme_registrar.h"
#include "support/desktop_user.h"
#include "support/unprivileged.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using platform::fake::FakeApp;
using platform::fake::FakeWindow;

TEST(ReturnArgument, MatchesTheSchemeAndColonAtTheStartInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    bool is_return;
  } cases[] = {
      {{"varnock", "varnock://return/#/x"}, true},
      {{"varnock", "VARNOCK://return/"}, true},
      {{"varnock", "VarNock:"}, true},
      {{"varnock:odd-program-path"}, true},  // the program path counts too
      {{"varnock", "varnock"}, false},
      {{"varnock", "varnock//return"}, false},
      {{"varnock", " varnock://return/"}, false},
      {{"varnock", "\"varnock://return/\""}, false},
      {{"varnock", "https://varnock:x@example.com"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::has_return_url_argument(c.args), c.is_return) << c.args.back();
}

class SecondStartTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeWindow> open(const std::string& label) {
    return std::dynamic_pointer_cast<FakeWindow>(*app->create_window({.label = label}));
  }
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

TEST_F(SecondStartTest, AReturnRestoresFocusesAndDispatchesOnce) {
  auto main = open("main");
  ASSERT_TRUE(main->minimize());
  app::on_second_instance(app, {"/opt/varnock", "varnock://return/#/a", "VARNOCK://return/#/b"}, "/home");
  EXPECT_EQ(main->scripts(), std::vector<std::string>{app::return_script()});
  EXPECT_FALSE(*main->is_minimized());
  EXPECT_TRUE(*main->is_focused());
  auto ops = main->ops();
  auto pos = [&](const std::string& op) { return std::find(ops.begin(), ops.end(), op) - ops.begin(); };
  EXPECT_LT(pos("unminimize"), pos("set_focus"));
}

TEST_F(SecondStartTest, APlainStartOnlyBringsMainForward) {
  auto main = open("main");
  main->fail_op("unminimize");  // a failure does not stop the focus request
  app::on_second_instance(app, {"/opt/varnock"}, "/");
  EXPECT_TRUE(main->scripts().empty());
  EXPECT_TRUE(*main->is_focused());
}

TEST_F(SecondStartTest, WithoutMainNothingHappensAndTheReturnIsLost) {
  auto display = open("display-1");
  app::on_second_instance(app, {"/opt/varnock", "varnock://return/"}, "/");
  app::on_second_instance(app, {"/opt/varnock"}, "/");
  EXPECT_TRUE(display->scripts().empty());
  EXPECT_TRUE(display->ops().empty());
}

TEST(ReturnSchemeRegistration, WritesInOrderAndNamesTheFirstFailingWrite) {
  auto registrar = std::make_shared<platform::fake::FakeSchemeRegistrar>();
  platform::set_scheme_registrar(registrar);

 ::testing::internal::CaptureStderr();
  app::register_return_scheme("varnock", "Varnock");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(registrar->calls().size(), 1u);
  EXPECT_EQ(registrar->calls()[0].executable, "/opt/Varnock Test/varnock");
  EXPECT_EQ(registrar->written(), registrar->keys);

  auto failing = std::make_shared<platform::fake::FakeSchemeRegistrar>();
  failing->set_fail_at(0);
  platform::set_scheme_registrar(failing);
 ::testing::internal::CaptureStderr();
  app::register_return_scheme("varnock", "Varnock");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "return scheme: could not register desktop-entry\n");
  EXPECT_TRUE(failing->written().empty());

  auto no_path = std::make_shared<platform::fake::FakeSchemeRegistrar>();
  no_path->set_executable(std::nullopt);
  platform::set_scheme_registrar(no_path);
 ::testing::internal::CaptureStderr();
  app::register_return_scheme("varnock", "Varnock");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(no_path->calls().empty());
  platform::set_scheme_registrar(nullptr);
}

// A program the registrar refuses is not registered, and the refusal is one line even when the path
// in it holds a line break.
TEST(ReturnSchemeRegistration, ARefusedProgramIsNotRegisteredAndSaysWhyOnOneLine) {
  auto registrar = std::make_shared<platform::fake::FakeSchemeRegistrar>();
  registrar->set_refusal("/tmp/a\nb/varnock is not registered: /tmp is writable by every user");
  platform::set_scheme_registrar(registrar);
  ::testing::internal::CaptureStderr();
  app::register_return_scheme("varnock", "Varnock");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "return scheme: /tmp/a\\x0ab/varnock is not registered: /tmp is writable by every user\n");
  EXPECT_TRUE(registrar->calls().empty());
  platform::set_scheme_registrar(nullptr);
}

// A refusal withdraws what an earlier start registered for that same program, and its line says
// whether it did, or why it could not.
TEST(ReturnSchemeRegistration, ARefusalWithdrawsTheSameProgramsRegistrationAndSaysSo) {
  const std::string why = "/home/o/bin/varnock is not registered: /home/o/bin is writable by the group staff";
  struct Case {
    const char* what;
    Result<bool> withdrawn;
    std::string line;
  };
  const Case cases[] = {
      {"nothing registered for it", false, "return scheme: " + why + "\n"},
      {"withdrawn", true, "return scheme: " + why + "; its earlier registration was withdrawn\n"},
      {"not withdrawn", fail(std::string("/home/o/.config/mimeapps.list: Permission denied (os error 13)")),
       "return scheme: " + why +
           "; its earlier registration could not be withdrawn: /home/o/.config/mimeapps.list: Permission denied (os "
           "error 13)\n"},
  };
  for (const Case& c : cases) {
    auto registrar = std::make_shared<platform::fake::FakeSchemeRegistrar>();
    registrar->set_executable("/home/o/bin/varnock");
    registrar->set_refusal(why);
    registrar->set_withdrawal(c.withdrawn);
    platform::set_scheme_registrar(registrar);
    ::testing::internal::CaptureStderr();
    app::register_return_scheme("varnock", "Varnock");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.what;
    ASSERT_EQ(registrar->withdrawals().size(), 1u) << c.what;
    EXPECT_EQ(registrar->withdrawals()[0].scheme, "varnock");
    EXPECT_EQ(registrar->withdrawals()[0].executable, "/home/o/bin/varnock");
    EXPECT_TRUE(registrar->calls().empty()) << c.what;
  }
  platform::set_scheme_registrar(nullptr);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "varnock-h4-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(XdgSchemeRegistrar, WritesTheDesktopEntryAndTheDefaultHandler) {
  TempDir tmp;
  fs::create_directories(tmp.path / "config");
  {
    std::ofstream mime(tmp.path / "config" / "mimeapps.list");
    mime << "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/varnock=old.desktop;\ntext/html=browser.desktop;\n";
  }
  platform::linux_impl::XdgSchemeRegistrar registrar(tmp.path / "data", tmp.path / "config");
  ASSERT_TRUE(registrar.register_scheme("varnock", "Varnock", "/opt/varnock-1.0+ü/varnock"));
  const std::string entry = read_file(tmp.path / "data" / "applications" / "varnock-scheme-handler.desktop");
  EXPECT_NE(entry.find("Exec=/opt/varnock-1.0+ü/varnock %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/varnock;\n"), std::string::npos);
  EXPECT_NE(entry.find("Name=Varnock\n"), std::string::npos);
  EXPECT_EQ(read_file(tmp.path / "config" / "mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/varnock=varnock-scheme-handler.desktop;\ntext/html=browser.desktop;\n");

  // Running again changes nothing further.
  ASSERT_TRUE(registrar.register_scheme("varnock", "Varnock", "/opt/varnock-1.0+ü/varnock"));
  EXPECT_EQ(read_file(tmp.path / "config" / "mimeapps.list").find("old.desktop"), std::string::npos);
}

// Withdrawing removes only what names the program withdrawn: the entry whose Exec runs it and that
// entry as the default; another program's registration, and every other line, stay.
TEST(XdgSchemeRegistrar, WithdrawsOnlyWhatNamesThatSameProgram) {
  TempDir tmp;
  const fs::path entry = tmp.path / "data" / "applications" / "varnock-scheme-handler.desktop";
  const fs::path mimeapps = tmp.path / "config" / "mimeapps.list";
  platform::linux_impl::XdgSchemeRegistrar registrar(tmp.path / "data", tmp.path / "config");
  fs::create_directories(tmp.path / "config");
  std::ofstream(mimeapps) << "[Default Applications]\ntext/html=browser.desktop;\n";
  ASSERT_TRUE(registrar.register_scheme("varnock", "Varnock", "/opt/varnock/varnock"));
  const std::string entry_text = read_file(entry), mimeapps_text = read_file(mimeapps);

  for (const char* other : {"/home/o/bin/varnock", "/opt/varnock/varnock2", "/opt/varnock"}) {
    auto withdrawn = registrar.withdraw_scheme("varnock", other);
    ASSERT_TRUE(withdrawn.ok()) << withdrawn.error();
    EXPECT_FALSE(*withdrawn) << other;
    EXPECT_EQ(read_file(entry), entry_text) << other;
    EXPECT_EQ(read_file(mimeapps), mimeapps_text) << other;
  }
  auto withdrawn = registrar.withdraw_scheme("varnock", "/opt/varnock/varnock");
  ASSERT_TRUE(withdrawn.ok()) << withdrawn.error();
  EXPECT_TRUE(*withdrawn);
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
  EXPECT_EQ(read_file(mimeapps), "[Default Applications]\ntext/html=browser.desktop;\n");
  // Nothing is left to withdraw.
  withdrawn = registrar.withdraw_scheme("varnock", "/opt/varnock/varnock");
  ASSERT_TRUE(withdrawn.ok()) << withdrawn.error();
  EXPECT_FALSE(*withdrawn);

  using R = platform::linux_impl::XdgSchemeRegistrar;
  const std::string v = "x-scheme-handler/varnock", ours = "varnock-scheme-handler.desktop";
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"[Default Applications]\r\nx-scheme-handler/varnock = varnock-scheme-handler.desktop;other.desktop;\r\na=b;\r\n",
       "[Default Applications]\r\nx-scheme-handler/varnock=other.desktop;\r\na=b;\r\n"},
      {"[Default Applications]\nx-scheme-handler/varnock=other.desktop;\n",
       "[Default Applications]\nx-scheme-handler/varnock=other.desktop;\n"},
      {"[Added Associations]\nx-scheme-handler/varnock=varnock-scheme-handler.desktop;\n",
       "[Added Associations]\nx-scheme-handler/varnock=varnock-scheme-handler.desktop;\n"},
      {"[Default Applications]\nx-scheme-handler/varnock2=varnock-scheme-handler.desktop;\n"
       "[Default Applications]\nx-scheme-handler/varnock=varnock-scheme-handler.desktop",
       "[Default Applications]\nx-scheme-handler/varnock2=varnock-scheme-handler.desktop;\n[Default Applications]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(R::without_default_handler(c.before, v, ours), c.after) << c.before;
}

TEST(XdgSchemeRegistrar, AddsTheDefaultsGroupWhenMissingAndNamesAFailedWrite) {
  using R = platform::linux_impl::XdgSchemeRegistrar;
  EXPECT_EQ(R::with_default_handler("", "x-scheme-handler/varnock", "v.desktop"),
            "[Default Applications]\nx-scheme-handler/varnock=v.desktop;\n");
  EXPECT_EQ(R::with_default_handler("[Added Associations]\na=b;\n", "x-scheme-handler/varnock", "v.desktop"),
            "[Added Associations]\na=b;\n\n[Default Applications]\nx-scheme-handler/varnock=v.desktop;\n");
  EXPECT_EQ(R::with_default_handler("[Default Applications]\na=b;\n[Other]\nc=d\n", "x-scheme-handler/varnock", "v.desktop"),
            "[Default Applications]\na=b;\nx-scheme-handler/varnock=v.desktop;\n[Other]\nc=d\n");

  TempDir tmp;
  // The configuration home is a file: the second write fails and is named, with the system's reason.
  { std::ofstream blocker(tmp.path / "config"); }
  R registrar(tmp.path / "data", tmp.path / "config");
  auto result = registrar.register_scheme("varnock", "Varnock", "/usr/bin/varnock");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (tmp.path / "config" / "mimeapps.list").string() + ": " + os_error_text(ENOTDIR));
  // So is the first, and then the second is not tried.
  TempDir other;
  { std::ofstream blocker(other.path / "data"); }
  R blocked(other.path / "data", other.path / "config");
  result = blocked.register_scheme("varnock", "Varnock", "/usr/bin/varnock");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (other.path / "data" / "applications" / "varnock-scheme-handler.desktop").string() + ": " +
                                os_error_text(ENOTDIR));
  EXPECT_FALSE(fs::exists(other.path / "config"));
}

// A managed mimeapps.list is often a link into a dotfiles folder, private to its owner.
TEST(XdgSchemeRegistrar, ChangesALinkedMimeappsListWhereItPointsKeepingItsMode) {
  TempDir tmp;
  fs::create_directories(tmp.path / "dotfiles");
  fs::create_directories(tmp.path / "config");
  const fs::path real = tmp.path / "dotfiles" / "mimeapps.list";
  { std::ofstream(real) << "[Default Applications]\ntext/html=browser.desktop;\n"; }
  ::chmod(real.c_str(), 0600);
  fs::create_symlink("../dotfiles/mimeapps.list", tmp.path / "config" / "mimeapps.list");

  platform::linux_impl::XdgSchemeRegistrar registrar(tmp.path / "data", tmp.path / "config");
  ASSERT_TRUE(registrar.register_scheme("varnock", "Varnock", "/usr/bin/varnock"));
  EXPECT_TRUE(fs::is_symlink(tmp.path / "config" / "mimeapps.list"));
  EXPECT_EQ(read_file(real),
            "[Default Applications]\ntext/html=browser.desktop;\nx-scheme-handler/varnock=varnock-scheme-handler.desktop;\n");
  struct stat st{};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The user's mimeapps.list as the desktop keeps it: a link whose target is not made yet, CRLF line
// ends from a file edited elsewhere, blanks and a repeated group, all read as GLib reads them. Run as
// a user without privileges under umask 002, as a desktop session runs the program.
TEST(XdgSchemeRegistrar, RegistersIntoTheMimeappsListAsGlibReadsIt) {
  const std::string ours = "x-scheme-handler/varnock=varnock-scheme-handler.desktop;";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: mimeapps.list is a link to a file not made yet
    std::string after;
    bool rewritten;
  } cases[] = {
      {"dangling link", std::nullopt, "[Default Applications]\n" + ours + "\n", true},
      {"missing file", "", "[Default Applications]\n" + ours + "\n", true},
      {"CRLF, other defaults", "[Added Associations]\r\na=b;\r\n\r\n[Default Applications]\r\ntext/html=w.desktop;\r\n",
       "[Added Associations]\r\na=b;\r\n\r\n[Default Applications]\r\ntext/html=w.desktop;\r\n" + ours + "\r\n", true},
      {"CRLF, old handler", "[Default Applications]\r\nx-scheme-handler/varnock=old.desktop;\r\nc=d;\r\n",
       "[Default Applications]\r\n" + ours + "\r\nc=d;\r\n", true},
      {"CRLF, ours already", "[Default Applications]\r\n" + ours + "\r\n", "[Default Applications]\r\n" + ours + "\r\n", false},
      {"blanks around header and key", "  [Default Applications]  \n\tx-scheme-handler/varnock = varnock-scheme-handler.desktop;o.desktop;\n",
       "  [Default Applications]  \n\tx-scheme-handler/varnock = varnock-scheme-handler.desktop;o.desktop;\n", false},
      // GLib merges a repeated group and keeps a key's last value: the later line would win.
      {"repeated group overrides", "[Default Applications]\n" + ours + "\n[Default Applications]\nx-scheme-handler/varnock=old.desktop;\n",
       "[Default Applications]\n" + ours + "\n[Default Applications]\n", true},
  };
  TempDir tmp;
  varnock::testing::give_to_unprivileged(tmp.path);
  EXPECT_EQ(varnock::testing::run_unprivileged([&]() -> std::string {
              const mode_t umask_before = ::umask(002);
              std::string failures;
              for (const Case& c : cases) {
                const fs::path home = tmp.path / c.name, config = home / "config", list = config / "mimeapps.list";
                const fs::path real = home / "dotfiles" / "mimeapps.list";
                fs::create_directories(config);
                fs::create_directories(real.parent_path());
                if (!c.before) fs::create_symlink("../dotfiles/mimeapps.list", list);
                else if (!c.before->empty()) std::ofstream(list, std::ios::binary) << *c.before;
                struct stat old{};
                ::stat(list.c_str(), &old);
                platform::linux_impl::XdgSchemeRegistrar registrar(home / "data", config);
                auto written = registrar.register_scheme("varnock", "Varnock", "/usr/bin/varnock");
                struct stat now{};
                ::stat(list.c_str(), &now);
                const bool rewritten = now.st_ino != old.st_ino;
                const fs::path file = c.before ? list : real;
                std::string got = read_file(file);
                if (!written) failures += std::string(c.name) + ": " + written.error() + "\n";
                if (got != c.after) failures += std::string(c.name) + ": got [" + got + "]\n";
                if (c.before && !c.before->empty() && rewritten != c.rewritten)
                  failures += std::string(c.name) + (rewritten ? ": rewritten\n" : ": not rewritten\n");
                if (!c.before && !fs::is_symlink(list)) failures += std::string(c.name) + ": the link was replaced\n";
                // A file made new is the user's alone, whatever the umask.
                if ((!c.before || c.before->empty()) && (now.st_mode & 07777) != 0600)
                  failures += std::string(c.name) + ": mode " + std::to_string(now.st_mode & 07777) + "\n";
                struct stat folder{};
                ::stat((home / "data" / "applications").c_str(), &folder);
                if ((folder.st_mode & 07777) != 0700) failures += std::string(c.name) + ": applications folder mode\n";
              }
              ::umask(umask_before);
              return failures;
            }),
            "");
}

// A start that finds everything registered touches neither file (no temporary file, no rename).
TEST(XdgSchemeRegistrar, AnUnchangedStartWritesNothing) {
  using R = platform::linux_impl::XdgSchemeRegistrar;
  TempDir tmp;
  R registrar(tmp.path / "data", tmp.path / "config");
  ASSERT_TRUE(registrar.register_scheme("varnock", "Varnock", "/usr/bin/varnock"));
  const fs::path entry = tmp.path / "data" / "applications" / "varnock-scheme-handler.desktop";
  const fs::path mimeapps = tmp.path / "config" / "mimeapps.list";
  // Blanks around "=" and further handlers after ours still mean ours is the default.
  { std::ofstream(mimeapps) << "[Default Applications]\nx-scheme-handler/varnock = varnock-scheme-handler.desktop;other.desktop;\n"; }
  auto snapshot = [](const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return std::make_tuple(st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, read_file(p));
  };
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  for (const auto& p : {entry, mimeapps, entry.parent_path(), mimeapps.parent_path()}) fs::last_write_time(p, old_time);
  const auto before = std::make_tuple(snapshot(entry), snapshot(mimeapps), snapshot(entry.parent_path()),
                                      snapshot(mimeapps.parent_path()));
  ASSERT_TRUE(registrar.register_scheme("varnock", "Varnock", "/usr/bin/varnock"));
  EXPECT_EQ(std::make_tuple(snapshot(entry), snapshot(mimeapps), snapshot(entry.parent_path()),
                            snapshot(mimeapps.parent_path())),
            before);

  EXPECT_TRUE(R::is_default_handler("[Default Applications]\nx-scheme-handler/varnock=v.desktop;\n",
                                    "x-scheme-handler/varnock", "v.desktop"));
  EXPECT_FALSE(R::is_default_handler("[Default Applications]\nx-scheme-handler/varnock=old.desktop;v.desktop;\n",
                                     "x-scheme-handler/varnock", "v.desktop"));
  EXPECT_FALSE(R::is_default_handler("[Added Associations]\nx-scheme-handler/varnock=v.desktop;\n",
                                     "x-scheme-handler/varnock", "v.desktop"));
  EXPECT_FALSE(R::is_default_handler("[Default Applications]\nx-scheme-handler/varnock2=v.desktop;\n",
                                     "x-scheme-handler/varnock", "v.desktop"));
}

// The registration outlives the start, so only a program no other account can change, replace or
// make again is registered: a sticky folder others may write into (as /tmp) does not protect a path
// kept for later, though it does for the updater's folders, used at once.
TEST(XdgSchemeRegistrar, RegistersOnlyAProgramNoOtherAccountCanReplaceOrMakeAgain) {
  using R = platform::linux_impl::XdgSchemeRegistrar;
  // The build tree, not the temporary folder: a sticky folder above the cases would refuse them all.
  auto made = varnock::testing::make_home_base(VARNOCK_BINARY_DIR, "unit-program-paths");
  ASSERT_TRUE(made) << made.error();
  const fs::path base = *made;
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove_all(path); }
  } cleanup{base};
  ::chmod(base.c_str(), 0755);
  const bool root = ::geteuid() == 0;
  const PathTrust own_group{::geteuid(), ::getegid()};
  const PathTrust shared_group{::geteuid(), std::nullopt};
  ASSERT_FALSE(find_unsafe_path(base, own_group, StickyFolders::are_open_to_others))
      << find_unsafe_path(base, own_group, StickyFolders::are_open_to_others)->text();
  enum Shape { plain, symlinked_folder, missing_program };
  struct Case {
    const char* name;
    mode_t above, folder, program;  // the modes of the case's folder, of the program's folder and of the program
    PathTrust trust;
    Shape shape;
    bool give_away;  // the case's folder belongs to another user (root can make one)
    const char* refused_item;  // "" when registered; else the item the refusal names, below the case's folder
    const char* reason;
  } cases[] = {
      {"private", 0700, 0700, 0700, own_group, plain, false, "", ""},
      {"desktop default: group-writable by the user's private group", 0775, 0775, 0775, own_group, plain, false, "", ""},
      {"sticky and writable by every user (as /tmp)", 01777, 0775, 0775, own_group, plain, false, ".",
       "is writable by every user, who may make what is gone from it again"},
      {"sticky and writable by a shared group", 01775, 0755, 0755, shared_group, plain, false, ".",
       "is writable by the group"},
      {"folder writable by every user", 0755, 0777, 0755, own_group, plain, false, "bin", "is writable by every user"},
      {"program writable by every user", 0755, 0755, 0757, own_group, plain, false, "bin/varnock",
       "is writable by every user"},
      {"group-writable, the group shared with others", 0775, 0755, 0755, shared_group, plain, false, ".",
       "is writable by the group"},
      // Only root can give a folder away; any other user sees its own program as another's through the trust.
      {"another owner", 0755, 0755, 0755, root ? own_group : PathTrust{::geteuid() + 1, ::getegid()}, plain, root,
       root ? "." : "bin/varnock",
       "belongs to another user"},
      {"symlinked folder", 0755, 0755, 0755, own_group, symlinked_folder, false, "bin", "is a symbolic link"},
      {"missing program", 0755, 0755, 0755, own_group, missing_program, false, "bin/varnock", "cannot be examined ("},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path above = base / std::to_string(++n), folder = above / "bin", program = folder / "varnock";
    const fs::path real_folder = c.shape == symlinked_folder ? above / "real-bin" : folder;
    fs::create_directories(real_folder);
    if (c.shape == symlinked_folder) fs::create_symlink("real-bin", folder);
    if (c.shape != missing_program) std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), c.program);
    ::chmod(real_folder.c_str(), c.folder);
    ::chmod(above.c_str(), c.above);
    if (c.give_away) {
      ASSERT_EQ(::chown(above.c_str(), 4321, 4321), 0);
    }
    const auto refusal = R::program_refusal(program.string(), c.trust);
    if (!*c.refused_item) {
      EXPECT_FALSE(refusal) << c.name << ": " << *refusal;
      continue;
    }
    if (!refusal) {
      ADD_FAILURE() << c.name << ": registered";
      continue;
    }
    // One line that names the program, the item at fault and why.
    const fs::path item = std::string(c.refused_item) == "." ? above : above / c.refused_item;
    EXPECT_EQ(refusal->rfind(program.string() + " is not registered: " + item.string() + " " + c.reason, 0), 0u)
        << c.name << ": " << *refusal;
    EXPECT_EQ(refusal->find('\n'), std::string::npos) << c.name;
  }
  // Unlike the registration, the updater's rule lets a sticky folder pass: what it checks it uses at once.
  EXPECT_FALSE(find_unsafe_path(base / "3" / "bin" / "varnock", own_group));
  // The temporary folder itself is such a folder.
  if (fs::temp_directory_path() == "/tmp") {
    TempDir tmp;
    std::ofstream(tmp.path / "varnock") << "#!/bin/sh\n";
    const auto refusal = R::program_refusal((tmp.path / "varnock").string(), own_group);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find(": /tmp is writable by every user"), std::string::npos) << *refusal;
  }
}

// The guard's hand-over, delivered straight to the test instead of a GLib main loop.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::linux_impl::Handover> got;

  platform::linux_impl::HandoverFn hook() {
    return [this](platform::linux_impl::Handover handover) {
      std::lock_guard l(mu);
      got.push_back(std::move(handover));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

platform::linux_impl::PostFn direct() {
  return [](std::function<void()> task) { task(); };
}

TEST(SingleInstanceGuard, ASecondStartHandsItsArgumentsWholeAndInOrder) {
  using namespace platform::linux_impl;
  TempDir tmp;
  ::chmod(tmp.path.c_str(), 0700);
  Inbox inbox;
  auto first = claim_single_instance("app.test.varnock", {"first"}, "/", inbox.hook(), tmp.path, direct());
  ASSERT_EQ(first.role, InstanceRole::First) << first.error;

  const std::vector<std::string> args = {"/opt/My Apps/varnock", "varnock://return/#/x?a=1&b=\"2\"", "",
                                         "line\nbreak", std::string("nul\0inside", 10), "\xC3\xA9 \t'$(x)'"};
  auto second = claim_single_instance("app.test.varnock", args, "/work dir", nullptr, tmp.path, direct());
  EXPECT_EQ(second.role, InstanceRole::Second);
  EXPECT_TRUE(second.handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, args);
  EXPECT_EQ(inbox.got[0].cwd, "/work dir");

  // Another identifier is another instance.
  auto other = claim_single_instance("app.test.other", {}, "/", nullptr, tmp.path, direct());
  EXPECT_EQ(other.role, InstanceRole::First);

  struct stat st{};
  ASSERT_EQ(::stat((tmp.path / "app.test.varnock.instance").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Once the first instance ends, the next start is the first again.
  first.guard.reset();
  auto after = claim_single_instance("app.test.varnock", {}, "/", nullptr, tmp.path, direct());
  EXPECT_EQ(after.role, InstanceRole::First);
}

TEST(SingleInstanceGuard, PeersOfAnotherUserAreRefused) {
  using namespace platform::linux_impl;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir tmp;
  ::chmod(tmp.path.c_str(), 0711);
  Inbox inbox;
  auto first = claim_single_instance("app.test.varnock", {}, "/", inbox.hook(), tmp.path, direct());
  ASSERT_EQ(first.role, InstanceRole::First);
  const std::string socket_path = (tmp.path / "app.test.varnock.instance").string();
  ::chmod(socket_path.c_str(), 0777);  // let the other user reach the socket at all

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // One text: the working folder "/x".
    const char frame[] = {0, 0, 0, 1, 0, 0, 0, 2, '/', 'x'};
    // The guard may have closed the connection already: no SIGPIPE for the refused peer.
    (void)!::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    char receipt = 0;
    ssize_t n = ::recv(fd, &receipt, 1, 0);
    ::_exit(n == 1 ? 4 : 0);  // 0: closed (or reset) without a receipt
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The guard still serves its own user afterwards, and only that hand-over arrived.
  auto second = claim_single_instance("app.test.varnock", {"me"}, "/", nullptr, tmp.path, direct());
  EXPECT_TRUE(second.handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"me"});
}

// Connects to the guard's socket and keeps the connection open.
int connect_to(const fs::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A running first instance of "app.test.varnock" in a private folder of its own.
class RunningGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp.path.c_str(), 0700);
    first = platform::linux_impl::claim_single_instance("app.test.varnock", {}, "/", inbox.hook(), tmp.path, direct());
    ASSERT_EQ(first.role, platform::linux_impl::InstanceRole::First) << first.error;
  }
  TempDir tmp;
  Inbox inbox;
  platform::linux_impl::InstanceClaim first;
};

// Peers of the same user that connect and then send nothing, or half a frame, hold up nobody: a
// real second start behind them is answered at once.
TEST_F(RunningGuard, IdlePeersDoNotHoldUpASecondStart) {
  using namespace platform::linux_impl;
  std::vector<int> idle;
  for (std::size_t i = 0; i < kMaxHandoverPeers + 4; ++i) {
    idle.push_back(connect_to(tmp.path / "app.test.varnock.instance"));
    ASSERT_GE(idle.back(), 0);
    if (i % 2) {
      ASSERT_EQ(::send(idle.back(), "\0\0\0\2\0\0", 6, MSG_NOSIGNAL), 6);  // half a frame
    }
  }
  auto second = claim_single_instance("app.test.varnock", {"varnock", "varnock://return/"}, "/", nullptr,
                                      tmp.path, direct());
  EXPECT_TRUE(second.handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"varnock", "varnock://return/"}));
  for (int fd : idle) ::close(fd);
}

// The second start's activation token reaches the running instance beside its arguments, never
// among them.
TEST_F(RunningGuard, TheActivationTokenTravelsWithTheArguments) {
  using namespace platform::linux_impl;
  struct Case {
    const char* xdg_activation_token;
    const char* desktop_startup_id;
    std::string expected;
  } cases[] = {
      {"wayland-token-1", "x11-id_TIME42", "wayland-token-1"},
      {nullptr, "x11-id_TIME42", "x11-id_TIME42"},
      {"", "x11-id_TIME42", "x11-id_TIME42"},
      {nullptr, nullptr, ""},
      {"two words", nullptr, ""},  // not a token: dropped, the arguments stay as they are
  };
  const std::vector<std::string> args = {"/usr/bin/varnock", "varnock://return/#/x"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.expected);
    for (auto [name, value] : {std::pair{"XDG_ACTIVATION_TOKEN", c.xdg_activation_token},
                               std::pair{"DESKTOP_STARTUP_ID", c.desktop_startup_id}}) {
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
    auto second = claim_single_instance("app.test.varnock", args, "/", nullptr, tmp.path, direct());
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    ::unsetenv("DESKTOP_STARTUP_ID");
    EXPECT_TRUE(second.handed_over);
    ASSERT_TRUE(inbox.wait_for(i + 1));
    EXPECT_EQ(inbox.got[i].args, args);
    EXPECT_EQ(inbox.got[i].activation_token, c.expected);
  }
}

// Every name of the guard's folder finds the same guard: the folder itself decides, not how a start
// spells it, and a folder deeper than a socket address can name holds it as well.
TEST(SingleInstanceGuard, EveryNameOfTheFolderFindsTheSameGuard) {
  using namespace platform::linux_impl;
  TempDir tmp;
  const fs::path deep = tmp.path / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  fs::create_directory_symlink(deep, tmp.path / "link");
  ASSERT_GT((deep / "app.test.varnock.instance").string().size(), sizeof(sockaddr_un{}.sun_path));
  Inbox inbox;
  auto first = claim_single_instance("app.test.varnock", {}, "/", inbox.hook(), deep.string(), direct());
  ASSERT_EQ(first.role, InstanceRole::First) << first.error;
  const std::string names[] = {deep.string(), deep.string() + "/", (tmp.path / "link").string(),
                               (deep / ".." / deep.filename() / ".").string()};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    auto second = claim_single_instance("app.test.varnock", {"varnock", names[i]}, "/", nullptr, names[i], direct());
    EXPECT_EQ(second.role, InstanceRole::Second) << second.error;
    EXPECT_TRUE(second.handed_over);
    ASSERT_TRUE(inbox.wait_for(i + 1));
    EXPECT_EQ(inbox.got[i].args, (std::vector<std::string>{"varnock", names[i]}));
  }
  // The guard's socket is where the folder is, closed to others.
  struct stat st{};
  ASSERT_EQ(::lstat((deep / "app.test.varnock.instance").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  first.guard.reset();
  EXPECT_FALSE(fs::exists(deep / "app.test.varnock.instance"));
}

// A folder that is not the user's own, or that others may write in, could hold a lock or socket
// someone else planted: the guard is not set up there, says why, and leaves nothing in it.
// An access ACL that lets `other` read and write besides the owner, in the kernel's stored form.
std::string acl_for(uid_t other) {
  std::string blob;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) blob += static_cast<char>(v >> (8 * i));
  };
  put(2, 4);  // version
  const std::uint32_t none = 0xFFFFFFFF;
  const std::uint32_t entries[][3] = {{0x01, 6, none}, {0x02, 6, other}, {0x04, 0, none}, {0x10, 6, none}, {0x20, 0, none}};
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return blob;
}

TEST(SingleInstanceGuard, AFolderOthersCouldWriteInHoldsNoGuard) {
  using namespace platform::linux_impl;
  TempDir tmp;
  const fs::path elsewhere = tmp.path / "elsewhere";
  // The folders' group is the user's private group only where the case says so.
  bool private_group = false;
  struct Restore {
    ~Restore() {
      set_path_trust_reader(nullptr);
      refresh_path_trust();
    }
  } restore;
  set_path_trust_reader([&] {
    return PathTrust{::geteuid(), private_group ? std::optional<gid_t>(::getegid()) : std::nullopt};
  });
  struct Case {
    const char* name;
    mode_t mode;
    bool another_owner;
    bool linked_lock;
    bool group_is_private;
    bool acl;
    const char* reason;  // none: the guard is set up
  } cases[] = {
      {"open-to-all", 0777, false, false, false, false, " is writable by every user"},
      {"group-writable", 0770, false, false, false, false, ", which is not the user's own private group"},
      {"writable by the user's private group", 0770, false, false, true, false, nullptr},
      {"an ACL entry for another account", 0700, false, false, true, true, " is writable through its access list by the user "},
      {"sticky-like-tmp", 01777, false, false, false, false, " is writable by every user, who may make what is gone from it again"},
      {"another-users", 0700, true, false, false, false, " belongs to another user"},
      {"linked-lock", 0700, false, true, false, false, "cannot open "},
      {"missing", 0, false, false, false, false, "cannot open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    private_group = c.group_is_private;
    refresh_path_trust();
    const fs::path folder = tmp.path / c.name;
    if (c.mode) {
      fs::create_directory(folder);
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    }
    if (c.another_owner) {
      if (::geteuid() != 0) continue;  // only root can give a folder away
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    if (c.acl) {
      const std::string blob = acl_for(65534 == ::geteuid() ? 65533 : 65534);
      ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0), 0)
          << std::strerror(errno);
    }
    if (c.linked_lock) fs::create_symlink(elsewhere, folder / "app.test.varnock.lock");
    auto claim = claim_single_instance("app.test.varnock", {}, "/", nullptr, folder.string(), direct());
    if (!c.reason) {
      EXPECT_EQ(claim.role, InstanceRole::First) << claim.error;
      continue;
    }
    EXPECT_EQ(claim.role, InstanceRole::Unguarded);
    EXPECT_NE(claim.error.find(c.reason), std::string::npos) << claim.error;
    EXPECT_FALSE(claim.guard);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      EXPECT_EQ(it->path().filename(), "app.test.varnock.lock") << "left in the folder";
    EXPECT_FALSE(fs::exists(elsewhere)) << "the planted link was followed";
  }
}

// Holds an exclusive lock on `path` through a descriptor of its own, as another process would.
struct Holder {
  explicit Holder(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  }
  ~Holder() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  bool held = false;
};

// A lock file that another account could open (a restore from a backup under umask 022 leaves one
// 0644) and hold is never taken for a running instance: the start puts a private lock file in its
// place and leads, and later starts hand over to it.
TEST(SingleInstanceGuard, ALockFileOthersCouldOpenIsReplacedByAPrivateOne) {
  using namespace platform::linux_impl;
  TempDir tmp;
  const struct Case {
    const char* name;
    mode_t mode;
    bool another_owner;
    bool acl;
    bool held;
  } cases[] = {
      {"readable by all, held", 0644, false, false, true},
      {"readable by the group, not held", 0640, false, false, false},
      {"another account's, held", 0600, true, false, true},
      {"an ACL entry for another account, held", 0600, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = tmp.path / c.name;
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path lock = folder / "app.test.varnock.lock";
    { std::ofstream(lock) << ""; }
    ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
    if (c.another_owner) {
      if (::geteuid() != 0) continue;  // only root can give a file away
      ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    }
    if (c.acl) {
      const std::string blob = acl_for(65534);
      if (::setxattr(lock.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) != 0) {
        ADD_FAILURE() << "no ACL could be set on " << lock << ": " << std::strerror(errno);
        continue;
      }
    }
    struct stat planted{};
    ASSERT_EQ(::stat(lock.c_str(), &planted), 0);
    std::optional<Holder> holder;
    if (c.held) {
      ASSERT_TRUE(holder.emplace(lock).held);
    }

    Inbox inbox;
    auto first = claim_single_instance("app.test.varnock", {}, "/", inbox.hook(), folder, direct());
    ASSERT_EQ(first.role, InstanceRole::First) << first.error;
    struct stat now{};
    ASSERT_EQ(::lstat(lock.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, planted.st_ino);
    EXPECT_TRUE(S_ISREG(now.st_mode));
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_EQ(now.st_uid, ::geteuid());
    EXPECT_LT(::getxattr(lock.c_str(), "system.posix_acl_access", nullptr, 0), 0);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"app.test.varnock.instance", "app.test.varnock.lock"}));

    auto second = claim_single_instance("app.test.varnock", {"again"}, "/", nullptr, folder, direct());
    EXPECT_EQ(second.role, InstanceRole::Second);
    EXPECT_TRUE(second.handed_over) << second.error;
    ASSERT_TRUE(inbox.wait_for(1));
    first.guard.reset();
    EXPECT_FALSE(fs::exists(folder / "app.test.varnock.instance"));
  }
}

// An instance of ours may hold a lock file that has become readable to others since (a restore
// while it runs): it answers on the socket, so a later start hands over to it rather than
// replacing its lock and leading beside it.
TEST_F(RunningGuard, ALockFileOpenedUpUnderARunningInstanceStillFindsIt) {
  using namespace platform::linux_impl;
  const fs::path lock = tmp.path / "app.test.varnock.lock";
  struct stat before{};
  ASSERT_EQ(::stat(lock.c_str(), &before), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  auto second = claim_single_instance("app.test.varnock", {"second"}, "/", nullptr, tmp.path, direct());
  EXPECT_EQ(second.role, InstanceRole::Second);
  EXPECT_TRUE(second.handed_over) << second.error;
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"second"});
  struct stat after{};
  ASSERT_EQ(::stat(lock.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Starts that meet an open lock file at the same moment make one leader between them, and every
// other start hands over to it.
TEST(SingleInstanceGuard, StartsRacingOnALockFileOthersCouldOpenMakeOneLeader) {
  using namespace platform::linux_impl;
  TempDir tmp;
  constexpr int kStarts = 6;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path folder = tmp.path / std::to_string(round);
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path lock = folder / "app.test.varnock.lock";
    { std::ofstream(lock) << ""; }
    ::chmod(lock.c_str(), 0644);
    Holder holder(lock);  // as another account would: every start must find out who answers
    ASSERT_TRUE(holder.held);
    Inbox inbox;
    std::vector<InstanceClaim> claims(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i)
      starts.emplace_back([&, i] { claims[i] = claim_single_instance("app.test.varnock", {}, "/", inbox.hook(), folder, direct()); });
    for (auto& t : starts) t.join();
    int leaders = 0, handed = 0;
    for (const auto& claim : claims) {
      leaders += claim.role == InstanceRole::First;
      handed += claim.role == InstanceRole::Second && claim.handed_over;
      if (claim.role == InstanceRole::Second && !claim.handed_over) ADD_FAILURE() << claim.error;
    }
    EXPECT_EQ(leaders, 1);
    EXPECT_EQ(handed, kStarts - 1);
    EXPECT_TRUE(inbox.wait_for(static_cast<std::size_t>(handed)));
  }
}

// A lock of the user's that something holds without answering on the socket leaves a start that
// can neither lead nor hand over: it says why, rather than ending as if it had handed over.
TEST(SingleInstanceGuard, AHeldLockThatNobodyAnswersForIsAFailureWithItsReason) {
  using namespace platform::linux_impl;
  TempDir tmp;
  ::chmod(tmp.path.c_str(), 0700);
  const fs::path lock = tmp.path / "app.test.varnock.lock";
  { std::ofstream(lock) << ""; }
  ::chmod(lock.c_str(), 0600);
  Holder holder(lock);
  ASSERT_TRUE(holder.held);
  auto claim = claim_single_instance("app.test.varnock", {}, "/", nullptr, tmp.path, direct());
  EXPECT_EQ(claim.role, InstanceRole::Second);
  EXPECT_FALSE(claim.handed_over);
  EXPECT_EQ(claim.error, "another instance holds " + lock.string() + ", but nothing answered on " +
                             (tmp.path / "app.test.varnock.instance").string() + " within 1000 ms");
}

// A lock file the user can neither use nor replace (in root's folder, open to the user or not) and
// that nothing of the user's answers for is no instance of the user's: the start runs unguarded and
// says both reasons, and never blames another instance.
TEST(SingleInstanceGuard, ALockFileThatCanBeNeitherUsedNorReplacedBlamesNoInstance) {
  using namespace platform::linux_impl;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folder and its lock file are another account's";
  TempDir tmp;
  ::chmod(tmp.path.c_str(), 0755);
  const std::string answered = "nothing answered on ";
  const struct Case {
    const char* name;
    mode_t lock_mode;
    bool held;
    std::string why;  // after the lock's path
  } cases[] = {
      {"root's private lock file", 0600, false, " cannot be opened (Permission denied), and cannot make a private lock file "},
      {"root's open lock file, held by root", 0666, true, " is held, but " + answered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = tmp.path / c.name;
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const fs::path lock = folder / "app.test.varnock.lock";
    { std::ofstream(lock) << ""; }
    ASSERT_EQ(::chmod(lock.c_str(), c.lock_mode), 0);
    std::optional<Holder> holder;
    if (c.held) {
      ASSERT_TRUE(holder.emplace(lock).held);
    }
    EXPECT_EQ(varnock::testing::run_unprivileged([&]() -> std::string {
                auto claim = claim_single_instance("app.test.varnock", {}, "/", nullptr, folder, direct());
                if (claim.role != InstanceRole::Unguarded || claim.guard) return "not unguarded: " + claim.error;
                if (claim.error.rfind(lock.string() + c.why, 0) != 0 ||
                    claim.error.find("cannot make a private lock file") == std::string::npos)
                  return "said: " + claim.error;
                return "";
              }),
              "");
  }
}

}  // namespace
}  // namespace varnock
