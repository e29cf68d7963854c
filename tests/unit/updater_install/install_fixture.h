#pragma once
// A private folder tree shaped like a user's profile and local application data, with the process
// and sign-in seams replaced by fakes, and helpers to lay out and read installations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "platform/fake/fake_autostart.h"
#include "support/release_builder.h"
#include "platform/fake/fake_processes.h"
#include "updater/update_delays.h"
#include "updater/update_helper.h"

namespace varnock::updater::testing {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative file path -> content

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_tree(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const auto& [rel, text] : tree) write_file(root / rel, text);
}

// Every file below `root` (links listed as "->target"); none when `root` does not exist.
inline std::optional<Tree> read_tree(const fs::path& root) {
  if (!fs::exists(fs::symlink_status(root))) return std::nullopt;
  Tree t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) t[rel] = "->" + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) t[rel] = read_file(it->path());
    else if (it->is_directory() && fs::is_empty(it->path())) t[rel + "/"] = "";
  }
  return t;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// root/profile/AppData/Local/Programs/Varnock holds the installation; root/profile/AppData/Local is
// LOCALAPPDATA; the updater folder, a staging folder and the helper copy follow the product's names.
class InstallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // tmpfs where there is one: the swap flushes every step to the disk, which is slow on a real one.
    // Not for programs run from it: /dev/shm is often mounted noexec.
    std::string tmpl = fs::is_directory("/dev/shm") && !runs_programs_ ? "/dev/shm/varnock-install-XXXXXX" : "/tmp/varnock-install-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    profile = root / "profile";
    local = profile / "AppData" / "Local";
    app = local / "Programs" / "Varnock";
    updater = local / "app.zabrio.varnock.engine" / "Updater";
    staging = updater / "unpack.4242";
    staged = staging / "Varnock";
    previous = updater / "previous" / "Varnock";
    helper = updater / "helper-4242-00112233445566778899aabbccddeeff.exe";
    fs::create_directories(updater);
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "config");
    write_file(helper, "helper program");
    env_.emplace_back(std::make_unique<ScopedEnv>("LOCALAPPDATA", local.string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("USERPROFILE", profile.string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", (root / "tmp").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root / "config").string()));
    procs = std::make_shared<platform::fake::FakeProcesses>();
    procs->set_executable(helper);
    platform::install_processes(procs);
    entries = std::make_shared<platform::fake::FakeAutostart>();
    platform::install_autostart(entries);
    saved_delays_ = update_delays();
  }

  void TearDown() override {
    update_delays() = saved_delays_;
    platform::install_processes(nullptr);
    platform::install_autostart(nullptr);
    env_.clear();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  const UpdateLane& lane() const { return helper_lane(); }
  bool runs_programs_ = false;  // set by a fixture's constructor when it starts programs from the tree

  fs::path root, profile, local, app, updater, staging, staged, previous, helper;
  std::shared_ptr<platform::fake::FakeProcesses> procs;
  std::shared_ptr<platform::fake::FakeAutostart> entries;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  UpdateDelays saved_delays_;
};

// The catalog an update round stages beside a release ("signed-catalog.json"), signed with the test
// key, its manifest listing `release`. Empty when this build carries another update key.
inline std::string staged_catalog_for(const Tree& release, std::uint64_t issued = 1790000000) {
  const UpdateLane& lane = helper_lane();
  if (lane.public_key != varnock::testing::kTestPublicKey) return {};
  Offer offer = varnock::testing::make_release(lane, issued).offer;
  offer.manifest.payload = varnock::testing::payload_digests(release);
  return varnock::testing::signed_catalog(offer);
}

inline const Tree kOldRelease{{"varnock", "old program"}, {"data/old.txt", "old data"}};
inline const Tree kNewRelease{{"varnock", "new program"}, {"data/new.txt", "new data"}, {"extra/x.bin", "x"}};
inline const Tree kOlderRelease{{"varnock", "older program"}, {"older.txt", "older"}};

}  // namespace varnock::updater::testing
