// What keeps the installed copies and the maintainer safe from the release command itself: versions
// that only go up, dates the copies accept, one writer per site, a traced build, the key and the
// passphrase out of reach.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "base/digest.h"
#include "base/path_trust.h"
#include "release/catalog_writer.h"
#include "release/passphrase.h"
#include "release/site_lock.h"
#include "release_fixture.h"
#include "updater/record_json.h"

namespace varnock::testing {
namespace {

constexpr std::uint64_t kDay = 86400;

std::uint64_t now() { return updater::unix_time_now(); }

void expect_one_line_naming(const std::string& err, const std::string& reason) {
  EXPECT_NE(err.find(reason), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

class ReleaseGuardTest : public ReleaseWorld {
 protected:
  updater::Offer current() { return *release::read_catalog_offer(read_file(catalog_path())); }
};

// A version installed copies would refuse, or that would make every later version refused, is
// refused before the build, and the site stays as it was.
TEST_F(ReleaseGuardTest, AVersionThatDoesNotGoUpIsRefusedAndAFarOneMustBeNamedTwice) {
  ASSERT_EQ(release(request("0.1.61", now())).status, 0);
  struct Case {
    const char* version;
    std::optional<std::string> jump_to;
    std::string reason;
  };
  const Case refused[] = {
      {"0.1.59", {}, "the version 0.1.59 is below 0.1.61, the version of the catalog it replaces (sequence 1)"},
      {"0.0.99", {}, "is below 0.1.61"},
      {"0.1.61", {}, "the version 0.1.61 is already released, the version of the catalog it replaces (sequence 1): a new build needs a new version"},
      {"999999.1.1", {}, "the version 999999.1.1 is far above 0.1.61, the version of the catalog it replaces (sequence 1), "
                         "and every later version must go above it: give --jump-to 999999.1.1 if it is meant"},
      {"1.0.0", {}, "is far above 0.1.61"},
      {"0.3.0", {}, "is far above 0.1.61"},
      {"0.1.72", {}, "is far above 0.1.61"},
      {"0.1.62", "0.1.63", "--jump-to names 0.1.63, not the version 0.1.62 being released"},
      {"0.1.59", "0.1.59", "is below 0.1.61"},
  };
  const auto before = snapshot(site_);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.version);
    builds_ = 0;
    auto r = request(c.version, now());
    r.jump_to = c.jump_to;
    auto run = release(r);
    EXPECT_EQ(run.status, 1);
    expect_one_line_naming(run.err, c.reason);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(builds_, 0);
    EXPECT_EQ(snapshot(site_), before);
  }

  // Steps that are not far go through; a far one goes through once named again.
  const Case accepted[] = {{"0.1.71", {}, ""}, {"0.2.0", {}, ""}, {"0.3.999", {}, ""}, {"999999.1.1", "999999.1.1", ""}};
  std::uint64_t sequence = 1;
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.version);
    auto r = request(c.version, now());
    r.jump_to = c.jump_to;
    auto run = release(r);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(current().version, c.version);
    EXPECT_EQ(current().sequence, ++sequence);
  }
}

TEST_F(ReleaseGuardTest, AnIssueTimeAheadOfWhatTheCopiesAcceptIsRefusedByReleaseAndRefresh) {
  ASSERT_EQ(release(request("0.1.49", now())).status, 0);
  struct Case {
    std::uint64_t ahead;
    const char* version;
    bool accepted;
  };
  const Case cases[] = {{kDay, "0.1.50", false}, {3600, "0.1.50", false}, {60, "0.1.50", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ahead);
    const auto before = snapshot(site_);
    auto made = release(request(c.version, now() + c.ahead));
    auto refreshed = refresh(now() + c.ahead, key_file_);
    for (const Run* run : {&made, &refreshed}) {
      if (c.accepted) {
        EXPECT_EQ(run->status, 0) << run->err;
      } else {
        EXPECT_EQ(run->status, 1);
        expect_one_line_naming(run->err, "is later than installed copies accept (at most 300 seconds after now");
      }
    }
    if (!c.accepted) {
      EXPECT_EQ(snapshot(site_), before);
    }
    // Whatever was written, an installed copy takes it now.
    EXPECT_EQ(check(public_key_).status, 0) << check(public_key_).err;
  }
}

// What `release` writes beside the catalog: the first-download address (the archive under a name
// that stays, and its description) and a record of the commit, outside every host's folder.
TEST_F(ReleaseGuardTest, TheFirstDownloadAddressAndTheRecordFollowEachRelease) {
  for (const char* version : {"0.1.49", "0.1.50"}) {
    SCOPED_TRACE(version);
    auto run = release(request(version, now()));
    ASSERT_EQ(run.status, 0) << run.err;
    const updater::Offer offer = current();
    const std::filesystem::path latest = site_ / kDownloadsHost / "latest" / "Varnock-linux-x86_64.zip";
    const std::filesystem::path text = site_ / kDownloadsHost / "latest" / "Varnock-linux-x86_64.txt";
    EXPECT_EQ(read_file(latest), read_file(release::site_archive_path(site_, offer)));
    EXPECT_EQ(read_file(text), "version " + std::string(version) + "\nsize " + std::to_string(offer.size) +
                                   "\nsha256 " + offer.sha256 + "\n");
    for (const auto& path : {latest, text}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    EXPECT_NE(run.out.find("  commit: " + head() + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  first download: " + latest.string() + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("site ok: "), std::string::npos) << run.out;

    const std::filesystem::path record = site_ / "records" / (std::string(version) + ".json");
    auto tree = updater::parse_record_json(read_file(record));
    ASSERT_TRUE(tree) << read_file(record);
    std::map<std::string, std::string> members;
    for (const auto& [name, value] : tree->members)
      members[name] = value.kind == updater::JsonNode::Kind::String ? value.text : std::to_string(value.number);
    EXPECT_EQ(members["version"], version);
    EXPECT_EQ(members["commit"], head());
    EXPECT_EQ(members["sequence"], std::to_string(offer.sequence));
    EXPECT_EQ(members["sha256"], offer.sha256);
    // Each host's folder holds only what that host serves.
    for (const char* host : {kFunctionsHost, kDownloadsHost})
      for (const auto& e : std::filesystem::recursive_directory_iterator(site_ / host))
        EXPECT_EQ(e.path().string().find("records"), std::string::npos) << e.path();
    ASSERT_EQ(git({"commit", "-q", "--allow-empty", "-m", "next", "--author", "M <m@example.test>"}), 0);
  }
}

TEST_F(ReleaseGuardTest, CheckJudgesTheSiteNowAndAtItsIssueTimeAndTheFirstDownloadAddress) {
  const std::uint64_t issued = now();
  ASSERT_EQ(release(request("0.1.49", issued)).status, 0);
  const std::string catalog = read_file(catalog_path());
  const updater::Offer offer = current();
  const std::filesystem::path archive = release::site_archive_path(site_, offer);
  const std::string archive_bytes = read_file(archive);
  const std::filesystem::path latest = release::site_latest_archive_path(site_, lane());
  const std::filesystem::path text = release::site_latest_text_path(site_, lane());
  const std::string text_bytes = read_file(text);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string check;
    std::optional<std::uint64_t> at = std::nullopt;
  };
  const Case cases[] = {
      {"a catalog issued an hour ahead",
       [&] {
         updater::Offer o = offer;
         o.issued_at = now() + 3600;
         o.expires_at = o.issued_at + kDay;
         write_file(catalog_path(), release::sign_catalog(o, *release::load_key_file(key_file_, kPassphrase)));
       },
       "issued"},
      {"an expired catalog whose archive was changed: the change is named",
       [&] {
         std::string bytes = archive_bytes;
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
         write_file(archive, bytes);
       },
       "sha256", issued + 8 * kDay},
      {"no first-download text", [&] { std::filesystem::remove(text); }, "latest"},
      {"a first-download text of another release",
       [&] { write_file(text, "version 0.1.48\nsize 1\nsha256 " + std::string(64, 'a') + "\n"); }, "latest"},
      {"a first-download archive that is not the catalog's", [&] { write_file(latest, "older bytes"); }, "latest"},
      {"no first-download archive", [&] { std::filesystem::remove(latest); }, "latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(catalog_path(), catalog);
    write_file(archive, archive_bytes);
    write_file(latest, archive_bytes);
    write_file(text, text_bytes);
    ASSERT_EQ(check(public_key_).status, 0);
    c.damage();
    auto run = check(public_key_, c.at);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("check failed: " + c.check + ":"), std::string::npos) << run.err;
  }
}

// The commit a release names is what it was built from: a tree with anything uncommitted, or no
// commit at all, is refused before the build; one that changes during the build, before the site.
TEST_F(ReleaseGuardTest, AnUntracedSourceTreeIsRefused) {
  write_file(source_ / ".gitignore", "*.log\n");
  ASSERT_EQ(git({"add", ".gitignore"}), 0);
  ASSERT_EQ(git({"-c", "user.name=M", "-c", "user.email=m@example.test", "commit", "-q", "-m", "ignore logs"}), 0);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    std::string reason;
    int builds = 0;
  };
  const std::string install = read_file(source_ / "release" / "install");
  const std::string path = ::getenv("PATH");
  const Case cases[] = {
      {"a changed tracked file", [&] { write_file(source_ / "release" / "install", "#!/bin/sh\necho changed\n"); },
       [&] { write_file(source_ / "release" / "install", install); },
       "has uncommitted changes (release/install): commit them, so that the release names what it is built from"},
      {"a staged new file",
       [&] {
         write_file(source_ / "new.txt", "x");
         git({"add", "new.txt"});
       },
       [&] {
         git({"rm", "-q", "--cached", "new.txt"});
         std::filesystem::remove(source_ / "new.txt");
       },
       "has uncommitted changes (new.txt)"},
      {"untracked files, named briefly",
       [&] {
         for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) write_file(source_ / f, "x");
       },
       [&] {
         for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) std::filesystem::remove(source_ / f);
       },
       "has uncommitted changes (a.txt (untracked), b.txt (untracked), c.txt (untracked) and 2 more)"},
      {"not a git checkout", [&] { std::filesystem::rename(source_ / ".git", root_ / "git-aside"); },
       [&] { std::filesystem::rename(root_ / "git-aside", source_ / ".git"); },
       "is not the top of a git checkout with a commit: a release names the commit it is built from"},
      {"no git on PATH", [&] { ::setenv("PATH", (root_ / "no-programs").c_str(), 1); },
       [&] { ::setenv("PATH", path.c_str(), 1); },
       "cannot be read: git not found (install git, or put it on PATH): a release names the commit it is built from"},
  };
  const auto before = snapshot(site_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builds_ = 0;
    c.change();
    auto run = release(request("0.1.49", now()));
    c.undo();
    EXPECT_EQ(run.status, 1);
    expect_one_line_naming(run.err, "the source tree " + source_.string() + " " + c.reason);
    EXPECT_EQ(builds_, 0);
    EXPECT_EQ(snapshot(site_), before);
  }

  // An ignored file is no change.
  write_file(source_ / "build.log", "x");
  EXPECT_EQ(release(request("0.1.49", now())).status, 0);
}

// Git refuses a checkout another account owns, and says so in a line of its own; the release says
// which account, not that the tree is no checkout.
TEST_F(ReleaseGuardTest, AnotherAccountsCheckoutIsNamedForWhatGitRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand the checkout to another account";
  // Git lets root into the checkout of the account that ran sudo, and into any listed as safe in
  // the machine's or root's settings: none of them counts here.
  const std::vector<std::pair<const char*, const char*>> env = {
      {"SUDO_UID", nullptr}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  std::vector<std::optional<std::string>> kept;
  for (const auto& [name, value] : env) {
    const char* was = ::getenv(name);
    kept.push_back(was ? std::optional<std::string>(was) : std::nullopt);
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(source_.c_str(), nobody, nobody), 0);
  auto run = release(request("0.1.49", now()));
  ASSERT_EQ(::chown(source_.c_str(), 0, 0), 0);
  for (std::size_t i = 0; i < env.size(); ++i) kept[i] ? ::setenv(env[i].first, kept[i]->c_str(), 1) : ::unsetenv(env[i].first);
  EXPECT_EQ(run.status, 1);
  expect_one_line_naming(run.err, "the source tree " + source_.string() + " cannot be read: git refuses this checkout: it belongs to " +
                                      user_name(nobody) + ", not to root (release as its owner, or from a checkout of your own)");
  EXPECT_EQ(builds_, 0);
  EXPECT_FALSE(std::filesystem::exists(site_ / kFunctionsHost));
}

// The seed, as a mask and the seed under it: the test never holds the seed itself, so that finding
// it in the process's memory means the command left it there.
struct MaskedSeed {
  std::array<std::uint8_t, 32> mask{}, masked{};
};

// Every readable mapping of this process, searched for the seed.
bool memory_holds(const MaskedSeed& s) {
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  std::vector<std::uint8_t> chunk(1 << 20);
  bool found = false;
  for (std::string line; !found && std::getline(maps, line);) {
    std::uint64_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    // A sanitizer's shadow memory is terabytes of reserved address space, never the command's.
    if (to - from > (std::uint64_t{1} << 30)) continue;
    for (std::uint64_t at = from; !found && at < to;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to - at));
      const ssize_t n = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      const std::size_t got = static_cast<std::size_t>(n);
      // The library's search finds each place the first byte stands (one byte is not the seed):
      // a byte-by-byte loop over every readable page costs minutes in a sanitizer's build.
      const std::uint8_t first = s.mask[0] ^ s.masked[0];
      for (std::size_t i = 0; i + 32 <= got && !found; ++i) {
        const void* hit = std::memchr(chunk.data() + i, first, got - 31 - i);
        if (hit == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - chunk.data());
        std::size_t j = 1;
        while (j < 32 && (chunk[i + j] ^ s.mask[j]) == s.masked[j]) ++j;
        found = j == 32;
      }
      // Overlap by 31 bytes so a seed across two chunks is seen.
      at += got > 31 && got == want && at + got < to ? got - 31 : got;
    }
  }
  std::fill(chunk.begin(), chunk.end(), 0);
  ::close(mem);
  return found;
}

TEST_F(ReleaseGuardTest, TheKeyIsNotInMemoryWhileTheBuildRunsAndTheProcessCannotDumpOrBeTraced) {
  // A key made in a child process, which hands over only the masked seed.
  const std::filesystem::path key = root_ / "masked.key";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto made = release::create_key_file(key, kPassphrase, kCheapCost);
    auto pair = release::load_key_file(key, kPassphrase);
    if (!made || !pair) ::_exit(1);
    MaskedSeed s;
    std::random_device rd;
    for (std::size_t i = 0; i < 32; ++i) {
      s.mask[i] = static_cast<std::uint8_t>(rd());
      s.masked[i] = pair->secret_key[i] ^ s.mask[i];
    }
    ::_exit(::write(fds[1], &s, sizeof s) == sizeof s ? 0 : 1);
  }
  ::close(fds[1]);
  MaskedSeed seed;
  ASSERT_EQ(::read(fds[0], &seed, sizeof seed), static_cast<ssize_t>(sizeof seed));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(memory_holds(seed)) << "the search finds the seed before anything opened it";

  struct Seen {
    int dumpable = -1;
    rlim_t core = 1;
    bool seed = true;
  } seen;
  release::ProgramBuilder watching = [&](const release::BuildRequest& b) {
    seen.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    seen.core = core.rlim_cur;
    seen.seed = memory_holds(seed);
    return builder()(b);
  };
  PassphrasePipe pipe(kPassphrase);
  auto r = request("0.1.49", now());
  r.key_file = key;
  r.passphrase_fd = pipe.fd();
  std::ostringstream out, err;
  ASSERT_EQ(release::run_release(r, watching, out, err), 0) << err.str();
  EXPECT_EQ(seen.dumpable, 0);
  EXPECT_EQ(seen.core, 0u);
  EXPECT_FALSE(seen.seed) << "the seed is in memory while the build runs";
  // Signed, and wiped again; the process is as it was.
  EXPECT_FALSE(memory_holds(seed)) << "the seed is left in memory after signing";
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  // The search does find an opened key.
  auto pair = release::load_key_file(key, kPassphrase);
  ASSERT_TRUE(pair);
  EXPECT_TRUE(memory_holds(seed));
}

// Two runs on one site at once, each a process of its own: the second is refused at once with the
// holder's words, whatever it is, and never both say done.
TEST_F(ReleaseGuardTest, OneWriterAtATime) {
  ASSERT_EQ(release(request("0.1.49", now())).status, 0);
  int started[2], gate[2];
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(started[0]);
    ::close(gate[1]);
    release::ProgramBuilder held = [&](const release::BuildRequest& b) {
      (void)!::write(started[1], "b", 1);
      char c;
      (void)!::read(gate[0], &c, 1);
      return builder()(b);
    };
    PassphrasePipe pipe(kPassphrase);
    auto r = request("0.1.50", now());
    r.passphrase_fd = pipe.fd();
    std::ostringstream out, err;
    ::_exit(release::run_release(r, held, out, err));
  }
  ::close(started[1]);
  ::close(gate[0]);
  char c;
  ASSERT_EQ(::read(started[0], &c, 1), 1);  // the holder is building, the lock held

  const std::string held_by = "is being written by another run: pid " + std::to_string(holder) + " (varnock-release release 0.1.50) since ";
  const auto before = snapshot(site_ / kFunctionsHost);
  auto second = release(request("0.1.50", now()));
  auto other = release(request("0.1.51", now()));
  auto refreshed = refresh(now(), key_file_);
  for (const Run* run : {&second, &other, &refreshed}) {
    EXPECT_EQ(run->status, 1);
    expect_one_line_naming(run->err, held_by);
    EXPECT_NE(run->err.find("; nothing was written\n"), std::string::npos) << run->err;
  }
  EXPECT_EQ(snapshot(site_ / kFunctionsHost), before);

  ASSERT_EQ(::write(gate[1], "g", 1), 1);
  ::close(gate[1]);
  ::close(started[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(current().version, "0.1.50");
  EXPECT_EQ(current().sequence, 2u);
  // Let go, the lock names nobody, and the next run gets it.
  EXPECT_EQ(read_file(site_ / release::kSiteLockName), "");
  EXPECT_EQ(release(request("0.1.50", now())).status, 1);
  auto next = release(request("0.1.51", now()));
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(current().sequence, 3u);
}

// A lock file another account could open is one it could hold for ever; one planted under the name
// is never followed or waited on.
TEST_F(ReleaseGuardTest, TheLockFileIsTheUsersAlone) {
  ASSERT_EQ(release(request("0.1.49", now())).status, 0);
  const std::filesystem::path lock = site_ / release::kSiteLockName;
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"readable by everyone",
       [&] {
         write_file(lock, "");
         std::filesystem::permissions(lock, std::filesystem::perms(0604));
       },
       "is readable by every user: no other account may open it (chmod 600)"},
      {"writable by everyone",
       [&] {
         write_file(lock, "");
         std::filesystem::permissions(lock, std::filesystem::perms(0602));
       },
       "is writable by every user: no other account may open it (chmod 600)"},
      {"a link", [&] { std::filesystem::create_symlink(root_ / "elsewhere", lock); }, "cannot be opened"},
      {"a FIFO", [&] { ::mkfifo(lock.c_str(), 0600); }, "is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(lock);
    c.plant();
    const auto before = snapshot(site_ / kFunctionsHost);
    auto run = refresh(now(), key_file_);
    EXPECT_EQ(run.status, 1);
    expect_one_line_naming(run.err, "the site's lock file " + lock.string() + " " + c.reason);
    EXPECT_EQ(snapshot(site_ / kFunctionsHost), before);
    EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere"));
  }
}

class PassphraseRulesTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(PassphraseRulesTest, KeygenAsksForAtLeastSixteenCharacters) {
  struct Case {
    std::string passphrase;
    bool made;
  };
  const Case cases[] = {
      {"t", false},
      {std::string(15, 'p'), false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", false},  // 15 characters, 30 bytes
      {std::string(16, 'p'), true},
      {"tile shuffle riichi", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passphrase);
    const std::filesystem::path key = dir_.path() / ("k" + std::to_string(n++));
    PassphrasePipe pipe(c.passphrase);
    std::ostringstream out, err;
    const int status = release::run_keygen({key, pipe.fd()}, out, err, kCheapCost);
    EXPECT_EQ(status == 0, c.made) << err.str();
    EXPECT_EQ(std::filesystem::exists(key), c.made);
    if (!c.made) expect_one_line_naming(err.str(), "the passphrase is shorter than 16 characters");
  }
}

// A passphrase in a file is a secret's file, judged as the key file is; a pipe is the user's now.
TEST_F(PassphraseRulesTest, APassphraseFileOthersCanReadIsRefusedAsAKeyFileIs) {
  const std::filesystem::path file = dir_.path() / "passphrase";
  write_file(file, std::string(kPassphrase) + "\n");
  struct Case {
    unsigned mode;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {0600, std::nullopt},
      {0400, std::nullopt},
      {0644, "is readable by its group"},
      {0640, "is readable by its group"},
      {0604, "is readable by every user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::permissions(file, std::filesystem::perms(c.mode));
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    auto read = release::read_passphrase_from_fd(fd.get());
    ASSERT_EQ(read.ok(), !c.reason) << (read ? "" : read.error());
    if (read) {
      EXPECT_EQ(read->text(), kPassphrase);
    } else {
      EXPECT_TRUE(read.error().starts_with("the passphrase file " + file.string() + " (descriptor " +
                                           std::to_string(fd.get()) + ") " + *c.reason))
          << read.error();
      EXPECT_TRUE(read.error().ends_with(": only its owner may read it (chmod 600)")) << read.error();    }
  }
}

TEST_F(ReleaseGuardTest, AReleaseWithAPassphraseFileEveryoneCanReadWritesNothing) {
  ASSERT_EQ(release(request("0.1.49", now())).status, 0);
  const std::filesystem::path file = root_ / "passphrase";
  write_file(file, std::string(kPassphrase) + "\n");
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto r = request("0.1.50", now());
  r.passphrase_fd = fd.get();
  builds_ = 0;
  const auto before = snapshot(site_);
  std::ostringstream out, err;
  EXPECT_EQ(release::run_release(r, builder(), out, err), 1);
  expect_one_line_naming(err.str(), "the passphrase file " + file.string());
  EXPECT_EQ(builds_, 0);
  EXPECT_EQ(snapshot(site_), before);
}

}  // namespace
}  // namespace varnock::testing
