// The release command killed at every write it makes into the site: each rename and flush found by
// tracing a real run (strace, the command's own process), then the same run again with SIGKILL
// injected at that call, and again with the call failing as on a full disk. After each the site is
// judged as an installed copy judges it (the updater's own catalog and archive verification), as a
// first download gets it, by `check`, and by the next `refresh` and `release`, which must finish what
// was left. The command is the real program; only the compiler is stood in (a `cmake` on PATH that
// writes the settings header and a small program), so that a run takes a moment instead of a build.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "release/key_store.h"
#include "release/site.h"
#include "support/release_builder.h"
#include "support/temp_dir.h"
#include "updater/catalog.h"
#include "updater/download.h"

namespace varnock::testing {
namespace {

namespace fs = std::filesystem;

constexpr KeyFileCost kCheapCost{1, 8192};
constexpr const char* kPassphrase = "tile shuffle riichi";
constexpr const char* kFunctionsHost = "functions.example.test";
constexpr const char* kDownloadsHost = "downloads.example.test";
constexpr const char* kOld = "0.1.0";
constexpr const char* kNew = "0.1.1";

// Stands in for cmake: the configure step writes the settings header the command reads back, the
// build step a small program of the system's (it keeps to the portability baseline).
constexpr const char* kCmakeStandIn = R"(#!/bin/sh
set -e
if [ "$1" = --build ]; then cp /bin/true "$2/varnock"; exit 0; fi
while [ $# -gt 0 ]; do
  case "$1" in
    -B) build="$2"; shift ;;
    -DVARNOCK_UPDATE_PUBLIC_KEY=*) key="${1#*=}" ;;
    -DVARNOCK_UPDATE_FUNCTIONS_HOST=*) functions="${1#*=}" ;;
    -DVARNOCK_UPDATE_DOWNLOADS_HOST=*) downloads="${1#*=}" ;;
    -DVARNOCK_VERSION=*) version="${1#*=}" ;;
  esac
  shift
done
mkdir -p "$build/generated"
printf 'kUpdatePublicKey = "%s"\nkUpdateFunctionsHost = "%s"\nkUpdateDownloadsHost = "%s"\nkVersion = "%s"\n' \
  "$key" "$functions" "$downloads" "$version" > "$build/generated/update_settings.h"
)";

struct Ran {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out, err;
};

// A write of the site as the trace shows it: the call, and which of the process's calls of it it was.
struct WritePoint {
  std::string call;
  int nth = 0;
  std::string line;
  std::string how;  // what is injected there: "signal=KILL", or "error=ENOSPC"
};

class ReleaseKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    source_ = root_ / "source";
    site_ = root_ / "site";
    fs::create_directories(source_ / "release");
    fs::create_directories(source_ / "shell" / "config" / "icons");
    fs::create_directories(root_ / "bin");
    write_file(source_ / "release" / "install", "#!/bin/sh\necho installing\n");
    fs::copy_file(fs::path(VARNOCK_SOURCE_DIR) / "release" / "baseline.txt", source_ / "release" / "baseline.txt");
    write_file(source_ / "shell" / "config" / "icons" / "icon.png", "png 512");
    write_file(root_ / "bin" / "cmake", kCmakeStandIn);
    fs::permissions(root_ / "bin" / "cmake", fs::perms::owner_all);
    ASSERT_EQ(run({"git", "-C", source_.string(), "init", "-q"}).status, 0);
    ASSERT_EQ(run({"git", "-C", source_.string(), "add", "-A"}).status, 0);
    ASSERT_EQ(run({"git", "-C", source_.string(), "-c", "user.name=M", "-c", "user.email=m@example.test", "commit", "-q", "-m",
                   "base"})
                  .status,
              0);
    key_file_ = root_ / "release.key";
    auto made = release::create_key_file(key_file_, kPassphrase, kCheapCost);
    ASSERT_TRUE(made) << made.error();
    public_key_ = *made;
  }

  // Runs `argv` (looked up on the stand-in's PATH first), the passphrase on descriptor 3.
  Ran run(const std::vector<std::string>& argv) {
    const fs::path out_file = root_ / "out", err_file = root_ / "err";
    int pass[2];
    if (::pipe2(pass, O_CLOEXEC) != 0) return {};
    const std::string line = std::string(kPassphrase) + "\n";
    if (::write(pass[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    ::close(pass[1]);
    const std::string path = (root_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // dup2 onto itself would keep close-on-exec.
      if (pass[0] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(pass[0], 3);
      }
      ::setenv("PATH", path.c_str(), 1);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    ::close(pass[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Ran r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_file);
    r.err = read_file(err_file);
    return r;
  }

  std::vector<std::string> release_args(const std::string& version) const {
    return {VARNOCK_RELEASE_COMMAND, "release", "--version", version, "--key", key_file_.string(), "--functions-host",
            kFunctionsHost, "--downloads-host", kDownloadsHost, "--site", site_.string(), "--source", source_.string(),
            "--build-dir", (root_ / "build").string(), "--passphrase-fd", "3"};
  }
  Ran release(const std::string& version) { return run(release_args(version)); }
  Ran refresh() {
    return run({VARNOCK_RELEASE_COMMAND, "refresh", "--key", key_file_.string(), "--functions-host", kFunctionsHost, "--site",
                site_.string(), "--passphrase-fd", "3"});
  }
  Ran check() {
    return run({VARNOCK_RELEASE_COMMAND, "check", "--site", site_.string(), "--public-key", public_key_, "--functions-host",
                kFunctionsHost, "--downloads-host", kDownloadsHost});
  }

  updater::UpdateLane lane() const { return release::release_lane(kFunctionsHost, kDownloadsHost, public_key_); }

  // What an installed copy takes from the site now: the offer, once the updater's own verification
  // of the catalog and of the archive it names passes.
  Result<updater::Offer, std::string> installed_copy_takes() {
    auto text = read_file(release::site_catalog_path(site_, lane()));
    auto offer = updater::verify_signed_catalog(text, lane(), updater::unix_time_now());
    if (!offer) return fail(updater::fmt_update_error(offer.error()));
    if (auto proven = updater::verify_downloaded_archive(release::site_archive_path(site_, *offer), *offer, lane()); !proven) {
      return fail(updater::fmt_update_error(proven.error()));
    }
    return *offer;
  }
  // The SHA-256 of what a first download gets.
  std::string first_download() {
    auto digest = file_sha256_hex(release::site_latest_archive_path(site_, lane()), updater::kMaxArchiveBytes);
    return digest ? digest->sha256_hex : std::string("none");
  }
  // Files an upload of the hosts' folders would take that no release meant to publish.
  std::vector<std::string> temporary_files_in_hosts() const {
    std::vector<std::string> found;
    for (const char* host : {kFunctionsHost, kDownloadsHost}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(site_ / host, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename().string().ends_with(".next")) found.push_back(it->path().string());
      }
    }
    return found;
  }

  TempDir dir_;
  fs::path root_, source_, site_, key_file_;
  std::string public_key_;
};

// The trace's calls that write the site: flushes of its files and folders, renames into it.
std::vector<WritePoint> site_writes(const std::string& trace, const std::string& site) {
  std::vector<WritePoint> points;
  std::map<std::string, int> seen;
  std::istringstream lines(trace);
  std::string line;
  const std::regex call(R"(^(rename|renameat|renameat2|fsync|fdatasync)\()");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    const int nth = ++seen[m[1].str()];
    if (line.find(site) == std::string::npos) continue;
    for (const char* how : {"signal=KILL", "error=ENOSPC"}) points.push_back({m[1].str(), nth, line, how});
  }
  return points;
}

TEST_F(ReleaseKillTest, AKillOrAFailureAtAnyWriteLeavesTheSiteWhollyOldOrNewAndTheNextRunFinishesIt) {
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0) << "strace is needed (scripts/install-deps installs it)";
  const Ran first = release(kOld);
  ASSERT_EQ(first.status, 0) << first.err;
  auto old_offer = installed_copy_takes();
  ASSERT_TRUE(old_offer) << old_offer.error();
  const fs::path base = root_ / "site-at-0.1.0";
  fs::copy(site_, base, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The next release carries other bytes.
  write_file(source_ / "shell" / "config" / "icons" / "icon.png", "png 512, redrawn");
  ASSERT_EQ(run({"git", "-C", source_.string(), "-c", "user.name=M", "-c", "user.email=m@example.test", "commit", "-qam", "icon"}).status,
            0);

  // A first run brings the build folder to the new commit: the runs below export nothing new into
  // it, so the calls traced here are numbered as they are in each of them.
  const Ran warm = run(release_args(kNew));
  ASSERT_EQ(warm.status, 0) << warm.err;
  fs::remove_all(site_);
  fs::copy(base, site_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  // The command's own calls (children such as git are not followed), with the paths of descriptors.
  const fs::path trace = root_ / "trace";
  // A leak check cannot run under a tracer (a sanitizer's build would end in its fatal error).
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string untraceable_checks_off =
      "ASAN_OPTIONS=" + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
  std::vector<std::string> traced{"env", untraceable_checks_off, "strace", "-qq", "-y", "-o", trace.string(), "-e",
                                  "trace=rename,renameat,renameat2,fsync,fdatasync"};
  for (const auto& a : release_args(kNew)) traced.push_back(a);
  const Ran whole = run(traced);
  ASSERT_EQ(whole.status, 0) << whole.err;
  auto new_offer = installed_copy_takes();
  ASSERT_TRUE(new_offer) << new_offer.error();
  ASSERT_EQ(new_offer->version, kNew);
  ASSERT_NE(new_offer->sha256, old_offer->sha256);
  const std::vector<WritePoint> points = site_writes(read_file(trace), site_.string());
  // Every published file is flushed, renamed into place and its folder flushed.
  ASSERT_GE(points.size(), 2 * 15u) << read_file(trace);

  for (const WritePoint& point : points) {
    SCOPED_TRACE(point.how + " at " + point.call + " #" + std::to_string(point.nth) + ": " + point.line);
    fs::remove_all(site_);
    fs::copy(base, site_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Killed there, or failing there as on a full disk.
    const bool kills = point.how == "signal=KILL";
    std::vector<std::string> ended{"env", untraceable_checks_off, "strace", "-qq", "-o", "/dev/null", "-e", "trace=" + point.call, "-e",
                                   "inject=" + point.call + ":" + point.how + ":when=" + std::to_string(point.nth)};
    for (const auto& a : release_args(kNew)) ended.push_back(a);
    const Ran end = run(ended);
    if (kills) {
      ASSERT_EQ(end.status, 128 + SIGKILL) << end.out << end.err;
    } else {
      // One line that says what failed, and whether the release is out.
      ASSERT_EQ(end.status, 1) << end.out << end.err;
      EXPECT_NE(end.err.find("No space left on device"), std::string::npos) << end.err;
      EXPECT_EQ(end.err.find('\n'), end.err.size() - 1) << end.err;
    }

    // Wholly old or wholly new, to installed copies and to first downloads alike.
    auto taken = installed_copy_takes();
    ASSERT_TRUE(taken) << taken.error();
    const bool is_new = taken->sha256 == new_offer->sha256;
    EXPECT_TRUE(is_new || taken->sha256 == old_offer->sha256);
    const std::string downloaded = first_download();
    EXPECT_TRUE(downloaded == taken->sha256 || (is_new && downloaded == old_offer->sha256))
        << "a first download gets " << downloaded;
    EXPECT_EQ(temporary_files_in_hosts(), std::vector<std::string>{});

    // check says ok, or names what is left and the one command that mends it.
    const Ran checked = check();
    if (checked.status == 0) {
      EXPECT_NE(checked.out.find(std::string("site ok: ") + taken->version), std::string::npos) << checked.out;
    } else {
      EXPECT_NE(checked.err.find("refresh finishes it"), std::string::npos) << checked.err;
    }

    // The next refresh finishes or undoes what was left; a release of the new version then goes out
    // unless it already had.
    const Ran refreshed = refresh();
    EXPECT_EQ(refreshed.status, 0) << refreshed.err;
    const Ran after = check();
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.out.find(std::string("site ok: ") + taken->version), std::string::npos) << after.out;
    if (!is_new) {
      const Ran again = release(kNew);
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_NE(again.out.find("site ok"), std::string::npos) << again.out;
      auto now = installed_copy_takes();
      ASSERT_TRUE(now) << now.error();
      EXPECT_EQ(now->sha256, new_offer->sha256);
      EXPECT_EQ(first_download(), new_offer->sha256);
    }
    EXPECT_TRUE(release::find_temporary_files(site_).empty());
  }
}

// The programs a release starts end without hanging up the command's process group. Run by a runner
// whose parent is gone, that group is orphaned; the kernel hangs up such a group when it has a stopped
// member (strace's child before it starts, a job stopped with Ctrl-Z) and a member whose parent is in
// another group of the same session ends.
TEST_F(ReleaseKillTest, TheProgramsItStartsNeverHangUpItsProcessGroup) {
  std::vector<std::string> orphaned{
      "setsid", "-w", "sh", "-c",
      "sleep 600 & s=$!; kill -STOP $s; \"$@\"; r=$?; kill -KILL $s; wait $s; echo \"member ended $?\" >&2; exit $r", "sh"};
  for (const auto& a : release_args(kOld)) orphaned.push_back(a);
  const Ran ran = run(orphaned);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  // 137: ended by the kill above, not hung up (129) while the release ran.
  EXPECT_NE(ran.err.find("member ended 137"), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace varnock::testing
