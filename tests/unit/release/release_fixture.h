#pragma once
// A maintainer's world in a temporary folder: a source tree with the files an archive carries, a
// cheap key (its cost is stored in the file, so a test key may be made cheaply), a prebuilt program
// standing in for the Release build, and a site folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release/child_process.h"
#include "release/key_store.h"
#include "release/publish.h"
#include "release/site.h"
#include "support/release_builder.h"
#include "support/temp_dir.h"

namespace varnock::testing {

inline constexpr KeyFileCost kCheapCost{1, 8192};
inline constexpr const char* kPassphrase = "tile shuffle riichi";
inline constexpr const char* kFunctionsHost = "functions.example.test";
inline constexpr const char* kDownloadsHost = "downloads.example.test";

// A descriptor to read the passphrase from, as --passphrase-fd hands one over.
class PassphrasePipe {
 public:
  explicit PassphrasePipe(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string line = text + "\n";
    (void)!::write(fds[1], line.data(), line.size());
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~PassphrasePipe() {
    if (fd_ >= 0) ::close(fd_);
  }
  PassphrasePipe(const PassphrasePipe&) = delete;
  PassphrasePipe& operator=(const PassphrasePipe&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Every file below a folder with its bytes and mode, to show that nothing changed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string value = std::to_string(st.st_mode) + ":";
    if (e.is_regular_file()) value += read_file(e.path());
    out[e.path().lexically_relative(root).string()] = value;
  }
  return out;
}

class ReleaseWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    source_ = root_ / "source";
    std::filesystem::create_directories(source_ / "release");
    std::filesystem::create_directories(source_ / "shell" / "config" / "icons");
    write_file(source_ / "release" / "install", "#!/bin/sh\necho installing\n");
    write_file(source_ / "shell" / "config" / "icons" / "32x32.png", "png 32");
    write_file(source_ / "shell" / "config" / "icons" / "icon.png", "png 512");
    write_file(source_ / "shell" / "config" / "icons" / "icon.ico", "not in the archive");
    // A release names the commit it is built from: the tree is a checkout with one commit.
    ASSERT_EQ(git({"init", "-q"}), 0);
    ASSERT_EQ(git({"add", "-A"}), 0);
    ASSERT_EQ(git({"-c", "user.name=Maintainer", "-c", "user.email=maintainer@example.test", "commit", "-q", "-m", "base"}), 0);
    key_file_ = root_ / "release.key";
    auto made = release::create_key_file(key_file_, kPassphrase, kCheapCost);
    ASSERT_TRUE(made) << made.error();
    public_key_ = *made;
    site_ = root_ / "site";
  }

  // git in the source tree; its exit status.
  int git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-C", source_.string()});
    return release::program_output(args, 1 << 16).status;
  }
  std::string head() const {
    std::string out = release::program_output({"git", "-C", source_.string(), "rev-parse", "HEAD"}, 128).output;
    return out.substr(0, out.find('\n'));
  }

  // Stands in for the Release build: a program that carries what the build request asks, and the
  // page as the real build embeds it (every file under page/ of the tree it is given, with its bytes).
  release::ProgramBuilder builder() {
    return [this](const release::BuildRequest& b) -> Result<release::BuiltProgram, std::string> {
      ++builds_;
      const std::filesystem::path program = root_ / ("program-" + b.version);
      std::string page;
      for (const auto& [name, bytes] : snapshot(b.source / "page")) page += "\n" + name + "=" + bytes;
      write_file(program, "\x7f" "ELF stand-in " + b.version + page);
      return release::BuiltProgram{program, b.public_key, b.functions_host, b.downloads_host, b.version};
    };
  }

  release::ReleaseRequest request(const std::string& version, std::uint64_t issued_at) {
    release::ReleaseRequest r;
    r.version = version;
    r.key_file = key_file_;
    r.functions_host = kFunctionsHost;
    r.downloads_host = kDownloadsHost;
    r.site = site_;
    r.issued_at = issued_at;
    r.source = source_;
    r.build_dir = root_ / "build";
    return r;
  }

  struct Run {
    int status;
    std::string out, err;
  };

  Run release(release::ReleaseRequest r, const std::string& passphrase = kPassphrase) {
    PassphrasePipe pipe(passphrase);
    r.passphrase_fd = pipe.fd();
    std::ostringstream out, err;
    const int status = release::run_release(r, builder(), out, err);
    return {status, out.str(), err.str()};
  }

  Run check(const std::string& public_key, std::optional<std::uint64_t> now = std::nullopt) {
    std::ostringstream out, err;
    const int status = release::run_check({site_, public_key, kFunctionsHost, kDownloadsHost, now}, out, err);
    return {status, out.str(), err.str()};
  }

  Run refresh(std::uint64_t issued_at, const std::filesystem::path& key_file) {
    PassphrasePipe pipe(kPassphrase);
    release::RefreshRequest r{key_file, kFunctionsHost, site_, 7, issued_at, pipe.fd()};
    std::ostringstream out, err;
    const int status = release::run_refresh(r, out, err);
    return {status, out.str(), err.str()};
  }

  updater::UpdateLane lane() const { return release::release_lane(kFunctionsHost, kDownloadsHost, public_key_); }
  std::filesystem::path catalog_path() const { return release::site_catalog_path(site_, lane()); }

  TempDir dir_;
  std::filesystem::path root_, source_, key_file_, site_;
  std::string public_key_;
  int builds_ = 0;
};

}  // namespace varnock::testing
