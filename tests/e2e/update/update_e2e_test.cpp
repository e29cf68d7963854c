// The update road with real processes: the shell offers a newer signed release in its page, the
// test setting presses a sheet button, the page's gate answers, the helper copy swaps the install
// folder and starts the new program, which proves it ran by leaving a marker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "support/release_builder.h"
#include "support/loopback_http_server.h"
#include "support/shell_harness.h"
#include "updater/high_water.h"

namespace varnock::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not below /dev/shm (often mounted noexec): the installed program and the helper run from here.
    std::string tmpl = (fs::temp_directory_path() / "varnock-update-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    profile = root / "profile";
    local = profile / "AppData" / "Local";
    app = local / "Programs" / "Varnock";
    updater = local / "app.zabrio.varnock.engine" / "Updater";
    fs::create_directories(app);
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "config");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Installs `binary` as the program of the install folder.
  void install(const std::string& binary) {
    fs::copy_file(binary, app / "varnock.exe", fs::copy_options::overwrite_existing);
    fs::permissions(app / "varnock.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // Serves a release of 0.1.49 whose program writes its working folder to the marker file.
  Release serve_release(bool tamper_archive) {
    const auto lane = test_lane();
    Release r = make_release(lane, static_cast<std::uint64_t>(std::time(nullptr)));
    r.files = {{"varnock.exe", "#!/bin/sh\nprintf '%s' \"$PWD\" > '" + (root / "new-ran").string() + "'\n"},
               {"resources/notes.txt", "0.1.49"}};
    r.archive = build_zip(release_entries("Varnock", r.files));
    r.offer.manifest.payload = payload_digests(r.files);
    seal_archive(r.offer, r.archive, lane);
    std::string served = r.archive;
    if (tamper_archive) served[served.size() / 2] ^= 0x5a;
    server.route("/catalog.json", {200, signed_catalog(r.offer), {}});
    server.route("/" + r.offer.sha256 + "/" + r.offer.manifest.archive.name, {200, served, {}});
    return r;
  }

  ShellOptions options(const std::string& binary, const std::string& answer, bool control = false) {
    ShellOptions o;
    o.binary = binary;
    o.control = control;
    o.env = {{"LOCALAPPDATA", local.string()},
             {"USERPROFILE", profile.string()},
             {"TMPDIR", (root / "tmp").string()},
             {"XDG_CONFIG_HOME", (root / "config").string()},
             {"VARNOCK_ENGINE_UI_UPDATE_TRANSPORT", server.base()},
             {"VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER", answer}};
    return o;
  }

  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return pred();
  }

  fs::path root, profile, local, app, updater;
  LoopbackHttpServer server;
  XServer x;
};

TEST_F(UpdateRoad, InstallSwapsTheFolderAndStartsTheNewProgram) {
  ASSERT_TRUE(x.ok());
  install(VARNOCK_BINARY);
  const std::string old_program = read_file(app / "varnock.exe");
  Release r = serve_release(false);

  ShellProcess shell(x, options((app / "varnock.exe").string(), "install"));
  auto status = shell.wait(90s);
  const std::string err = shell.stderr_text();
  ASSERT_TRUE(status.has_value()) << "the shell did not exit for the update\n" << err;
  EXPECT_EQ(*status, 0);
  EXPECT_NE(err.find("updater: VARNOCK_ENGINE_UI_UPDATE_TRANSPORT is set"), std::string::npos) << err;
  EXPECT_NE(err.find("updater: 0.1.49 (sequence 49) verified\n"), std::string::npos) << err;
  EXPECT_NE(err.find("updater: VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER: pressing Install and Relaunch\n"),
            std::string::npos) << err;
  EXPECT_NE(err.find("updater: installing 0.1.49 and relaunching\n"), std::string::npos) << err;

  ASSERT_TRUE(wait_for([&] { return fs::exists(root / "new-ran"); }, 60s))
      << "the new program never ran\n" << read_file(updater / "helper.log");
  EXPECT_EQ(read_file(root / "new-ran"), app.string());
  EXPECT_EQ(read_file(app / "varnock.exe"), r.files["varnock.exe"]);
  EXPECT_EQ(read_file(app / "resources" / "notes.txt"), "0.1.49");
  EXPECT_EQ(read_file(updater / "previous" / "Varnock" / "varnock.exe"), old_program);
  EXPECT_FALSE(fs::exists(updater / "previous" / "Varnock.older"));
  EXPECT_EQ(updater::read_high_water(updater).sequence, 49u);

  const std::string log = read_file(updater / "helper.log");
  EXPECT_NE(log.find("updater helper: signed payload 0.1.49 verified; swapping installation\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" result=Ok(())\n"), std::string::npos) << log;
  // The helper settles and leaves: no journal, staging folder or sign-in entry remains.
  ASSERT_TRUE(wait_for([&] {
    for (auto& e : fs::directory_iterator(updater))
      if (e.path().filename().string().rfind("unpack.", 0) == 0) return false;
    return true;
  }, 10s));
  EXPECT_FALSE(fs::exists(root / "config" / "autostart" / "VarnockUpdate-app.zabrio.varnock.engine.desktop"));
}

TEST_F(UpdateRoad, LaterInstallsNothing) {
  ASSERT_TRUE(x.ok());
  install(VARNOCK_BINARY);
  const std::string old_program = read_file(app / "varnock.exe");
  serve_release(false);

  ShellProcess shell(x, options((app / "varnock.exe").string(), "later"));
  ASSERT_TRUE(wait_for([&] { return shell.stderr_text().find("updater: Later\n") != std::string::npos; }, 60s))
      << shell.stderr_text();
  EXPECT_NE(shell.stderr_text().find("updater: VARNOCK_ENGINE_UI_UPDATE_TEST_ANSWER: pressing Later\n"),
            std::string::npos);
  EXPECT_FALSE(shell.wait(1s).has_value()) << "the shell ended after Later";
  shell.stop();
  EXPECT_EQ(read_file(app / "varnock.exe"), old_program);
  EXPECT_FALSE(fs::exists(updater / "previous"));
  EXPECT_FALSE(fs::exists(root / "new-ran"));
  for (auto& e : fs::directory_iterator(updater)) EXPECT_EQ(e.path().filename().string().rfind("helper-", 0), std::string::npos);
}

TEST_F(UpdateRoad, ArchiveThatFailsVerificationInstallsNothingAndTheSheetSaysSo) {
  ASSERT_TRUE(x.ok());
  // The test build of the same start-up, so the page's sheet can be read.
  install(VARNOCK_TEST_SHELL);
  const std::string old_program = read_file(app / "varnock.exe");
  serve_release(true);

  ShellProcess shell(x, options((app / "varnock.exe").string(), "install", true));
  ASSERT_TRUE(wait_for([&] { return shell.stderr_text().find("updater: update failed: ") != std::string::npos; }, 60s))
      << shell.stderr_text();
  EXPECT_NE(shell.stderr_text().find("updater: update failed: Digest\n"), std::string::npos) << shell.stderr_text();
  std::string sheet;
  ASSERT_TRUE(wait_for([&] {
    auto text = shell.eval("main", "const s = document.getElementById('varnock-update-sheet'); return s ? s.textContent : ''");
    sheet = text && text->is_string() ? text->get<std::string>() : "";
    return sheet.find("The update was not installed") != std::string::npos;
  }, 10s)) << sheet;
  EXPECT_NE(sheet.find("The download did not match its signed checksum; nothing was installed."), std::string::npos)
      << sheet;
  EXPECT_NE(sheet.find("Close"), std::string::npos) << sheet;
  shell.stop();
  EXPECT_EQ(read_file(app / "varnock.exe"), old_program);
  EXPECT_FALSE(fs::exists(updater / "previous" / "Varnock"));
  for (auto& e : fs::directory_iterator(updater)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.rfind("unpack.", 0) == 0 || name.find(".download") != std::string::npos) << name;
  }
}

}  // namespace
}  // namespace varnock::testing
