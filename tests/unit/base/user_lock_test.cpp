#include "base/user_lock.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

LockFolder folder_at(const fs::path& folder) {
  return LockFolder{Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), folder};
}

Result<Fd, LockWaitError> hold(const fs::path& file, std::string_view key, LockMode mode, Clock::time_point deadline) {
  return hold_key_lock(folder_at(file.parent_path()), file.filename().string(), key, mode, deadline);
}

// A deadline already past: the lock is taken only if it is free now.
Result<Fd, LockWaitError> try_now(const fs::path& file, std::string_view key, LockMode mode) {
  return hold(file, key, mode, Clock::now());
}

// Holders on separate descriptors of one process exclude each other as two processes would: each
// call of the store opens its own.
TEST(KeyLock, ExclusiveExcludesEveryOtherHolderAndSharedOnlyExclusive) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "store.lock";
  struct Row {
    LockMode first, second;
    bool second_waits;
  };
  const Row rows[] = {{LockMode::shared, LockMode::shared, false},
                      {LockMode::shared, LockMode::exclusive, true},
                      {LockMode::exclusive, LockMode::shared, true},
                      {LockMode::exclusive, LockMode::exclusive, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(int(row.first)) + " then " + std::to_string(int(row.second)));
    auto first = try_now(file, "keyring-1", row.first);
    ASSERT_TRUE(first);
    auto second = try_now(file, "keyring-1", row.second);
    EXPECT_EQ(!second, row.second_waits);
    if (!second) {
      EXPECT_TRUE(second.error().timed_out) << second.error().reason;
    }
    // Another keyring's key is never held up.
    EXPECT_TRUE(try_now(file, "keyring-2", LockMode::exclusive));
    first = fail(LockWaitError{});  // closes the first holder's descriptor
    if (second) second = fail(LockWaitError{});
    EXPECT_TRUE(try_now(file, "keyring-1", LockMode::exclusive)) << "still held after its holders closed";
  }
}

// A lock folder that went while a process had it open (removed by an uninstall, or put aside)
// keeps out nobody who makes the folder anew: such a lock is refused as `folder_gone`, so the
// caller finds the folder again, and the folder found anew locks as usual.
TEST(KeyLock, AFolderThatWentMeanwhileIsFoundAnew) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "lock-folder";
  const struct {
    const char* what;
    std::function<void()> meanwhile;
  } rows[] = {
      {"removed", [&] { fs::remove_all(folder); }},
      {"put aside", [&] { fs::rename(folder, dir.path() / "aside"); }},
      {"put aside and made again", [&] {
         fs::rename(folder, dir.path() / "aside");
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir.path() / "aside");
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const LockFolder opened = folder_at(folder);
    ASSERT_TRUE(lock_folder_in_place(opened));
    row.meanwhile();
    EXPECT_FALSE(lock_folder_in_place(opened));
    auto held = hold_key_lock(opened, "store.lock", "keyring-1", LockMode::exclusive, Clock::now());
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().folder_gone) << held.error().reason;
    EXPECT_FALSE(held.error().timed_out);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_TRUE(hold_key_lock(folder_at(folder), "store.lock", "keyring-1", LockMode::exclusive, Clock::now()));
    fs::remove_all(folder);
  }
}

// A holder killed mid-write leaves the lock free for the next process; the killed "set" itself is
// what the stored digests guard against.
TEST(KeyLock, AHolderThatDiesReleasesIt) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "store.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto held = hold(file, "keyring", LockMode::exclusive, Clock::now());
    const char c = held ? '1' : '0';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, '1');
  auto waited = hold(file, "keyring", LockMode::shared, Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().timed_out);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(try_now(file, "keyring", LockMode::exclusive));
}

// What another account could have planted or could open is never locked: a link or a file that is
// not private at the lock's name gives way to a private file of the user, which is what is then
// held, and what a link pointed at is left as it was. A folder anyone may write is refused.
TEST(KeyLock, LocksOnlyAPrivateFileInAPrivateFolder) {
  testing::TempDir dir;
  const fs::path victim = dir.path() / "victim.txt";
  std::ofstream(victim) << "kept";
  struct Row {
    const char* what;
    std::function<bool(const fs::path& folder)> plant;  // false: cannot be set up here
    bool refused;
  };
  const auto file = [](const fs::path& f, mode_t mode) {
    const fs::path lock = f / "store.lock";
    std::ofstream(lock).put('x');
    return ::chmod(lock.c_str(), mode) == 0;
  };
  const Row rows[] = {
      {"a link at the lock's name", [&](const fs::path& f) { fs::create_symlink(victim, f / "store.lock"); return true; },
       false},
      {"a dangling link at the lock's name",
       [&](const fs::path& f) { fs::create_symlink(f / "made.txt", f / "store.lock"); return true; }, false},
      {"a lock file others may read", [&](const fs::path& f) { return file(f, 0644); }, false},
      {"a lock file the user may not open", [&](const fs::path& f) { return file(f, 0) && ::geteuid() != 0; }, false},
      {"a lock file with an access list",
       [&](const fs::path& f) {
         // One entry giving the owning group read: the mode shows it as the mask.
         static const char acl[] = "\x02\0\0\0" "\x01\0\x06\0\xff\xff\xff\xff" "\x04\0\x04\0\xff\xff\xff\xff"
                                   "\x08\0\x04\0\x00\x00\x00\x00" "\x10\0\x04\0\xff\xff\xff\xff"
                                   "\x20\0\0\0\xff\xff\xff\xff";
         return file(f, 0600) && ::setxattr((f / "store.lock").c_str(), "system.posix_acl_access", acl,
                                            sizeof acl - 1, 0) == 0;
       },
       false},
      {"a lock file of another account",
       [&](const fs::path& f) {
         struct passwd* nobody = ::getpwnam("nobody");
         return file(f, 0600) && ::geteuid() == 0 && nobody &&
                ::chown((f / "store.lock").c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       },
       false},
      {"a folder anyone may write", [](const fs::path& f) { return ::chmod(f.c_str(), 0777) == 0; }, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path folder = dir.path() / std::to_string(n++);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    if (!row.plant(folder)) {
      std::cout << "not tried here: " << row.what << "\n";
      continue;
    }
    auto held = try_now(folder / "store.lock", "keyring", LockMode::exclusive);
    EXPECT_FALSE(fs::exists(folder / "made.txt"));
    if (row.refused) {
      ASSERT_FALSE(held);
      EXPECT_FALSE(held.error().timed_out);
      EXPECT_NE(held.error().reason.find(folder.string()), std::string::npos) << held.error().reason;
      continue;
    }
    ASSERT_TRUE(held) << held.error().reason;
    struct stat named {}, locked {};
    ASSERT_EQ(::lstat((folder / "store.lock").c_str(), &named), 0);
    ASSERT_EQ(::fstat(held->get(), &locked), 0);
    EXPECT_TRUE(named.st_ino == locked.st_ino && S_ISREG(named.st_mode)) << "the lock is not the file named";
    EXPECT_TRUE(private_lock_file(held->get(), locked));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "a temporary file is left";
    EXPECT_FALSE(try_now(folder / "store.lock", "keyring", LockMode::shared)) << "not held";
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

// Processes of ours that find the same open lock file at once each put a fresh one in its place;
// the first one's stays (the others' exchanges put it back), so they end with one private file and
// one holder, and no temporary file left. Many rounds: the exchanges interleave differently in each.
TEST(ReplaceLock, ReplacersAtOnceEndWithOneFileAndOneHolder) {
  testing::TempDir dir;
  const LockFolder folder = folder_at(dir.path());
  constexpr int kReplacers = 6, kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path lock = dir.path() / "instance.lock";
    std::ofstream(lock).put('x');
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    struct stat seen {};
    ASSERT_EQ(::lstat(lock.c_str(), &seen), 0);
    std::atomic<int> ready{0};
    Replaced outcome[kReplacers];
    Fd held[kReplacers];
    std::string error[kReplacers];
    std::vector<std::thread> replacers;
    for (int i = 0; i < kReplacers; ++i) {
      replacers.emplace_back([&, i] {
        for (++ready; ready < kReplacers;) std::this_thread::yield();
        outcome[i] = replace_lock(folder.fd.get(), "instance.lock", seen,
                                  [](int fresh) { return ::flock(fresh, LOCK_EX | LOCK_NB) == 0; }, held[i], error[i]);
      });
    }
    for (auto& t : replacers) t.join();
    int done = 0;
    for (int i = 0; i < kReplacers; ++i) {
      EXPECT_NE(outcome[i], Replaced::Failed) << error[i];
      if (outcome[i] != Replaced::Done) continue;
      ++done;
      struct stat named {}, mine {};
      ASSERT_EQ(::lstat(lock.c_str(), &named), 0);
      ASSERT_EQ(::fstat(held[i].get(), &mine), 0);
      EXPECT_EQ(named.st_ino, mine.st_ino) << "the holder's file is not the one named";
      EXPECT_TRUE(private_lock_file(held[i].get(), mine));
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "a temporary file is left";
    const Fd probe(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0) << "nobody holds the file named";
    fs::remove(lock);
  }
}

// Two starts with their own HOME and XDG folders still name one lock folder: the account's.
TEST(UserLockFolder, ComesFromTheAccountNotTheEnvironment) {
  struct passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  std::error_code ec;
  const fs::path home = fs::canonical(self->pw_dir, ec);
  if (ec) GTEST_SKIP() << "this account has no home folder: " << self->pw_dir;
  testing::TempDir elsewhere;
  std::optional<fs::path> seen;
  for (const char* value : {static_cast<const char*>(nullptr), elsewhere.path().c_str()}) {
    std::string saved[3];
    const char* names[] = {"HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"};
    for (int i = 0; i < 3; ++i) {
      if (const char* v = std::getenv(names[i])) saved[i] = v;
      if (value) ::setenv(names[i], value, 1);
    }
    auto folder = user_lock_folder();
    for (int i = 0; i < 3; ++i) {
      if (saved[i].empty()) ::unsetenv(names[i]);
      else ::setenv(names[i], saved[i].c_str(), 1);
    }
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->path.string().rfind(home.string() + "/", 0), 0u) << folder->path;
    struct stat st {};
    ASSERT_EQ(::lstat(folder->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (seen) {
      EXPECT_EQ(folder->path, *seen);
    }
    seen = folder->path;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// A home in a sticky folder everyone may write (homes in /srv/shared, 1777): nobody else may remove
// or rename the user's own folder there, so the lock stays in the home. What another account can put
// there in the home's place is refused: the lock then has no place (no runtime folder here), and the
// answer names the entry.
TEST(UserLockFolder, AHomeInAStickyFolderKeepsTheLockWhatOthersPutThereDoesNot) {
  testing::TempDir dir;
  const fs::path runtime = dir.path() / "no-runtime";
  struct passwd* nobody = ::getpwnam("nobody");
  const bool root = ::geteuid() == 0 && nobody;
  const auto others = [&](const fs::path& p) { return ::lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid) == 0; };
  struct Row {
    const char* what;
    // Lays out the sticky folder `shared` and answers the home's path, or none: not tried here.
    std::function<std::optional<fs::path>(const fs::path& shared)> lay_out;
    const char* refused_at;  // the entry named in the refusal, below `shared`; none: the lock is in the home
  };
  const auto own_home = [](const fs::path& home) {
    fs::create_directories(home / ".local");
    return ::chmod(home.c_str(), 0750) == 0;
  };
  const Row rows[] = {
      {"the user's own home", [&](const fs::path& s) -> std::optional<fs::path> {
         if (!own_home(s / "ann")) return std::nullopt;
         return s / "ann";
       },
       nullptr},
      {"the user's own link to it", [&](const fs::path& s) -> std::optional<fs::path> {
         if (!own_home(s / "ann.real")) return std::nullopt;
         fs::create_directory_symlink("ann.real", s / "ann");
         return s / "ann";
       },
       nullptr},
      {"another account's folder at the home's name", [&](const fs::path& s) -> std::optional<fs::path> {
         if (!root || !own_home(s / "ann") || !others(s / "ann")) return std::nullopt;
         return s / "ann";
       },
       "ann"},
      {"another account's link to a home of the user's", [&](const fs::path& s) -> std::optional<fs::path> {
         if (!root || !own_home(s / "ann.real")) return std::nullopt;
         fs::create_directory_symlink("ann.real", s / "ann");
         if (!others(s / "ann")) return std::nullopt;
         return s / "ann";
       },
       "ann"},
      {"a sticky folder everyone may write on the way", [&](const fs::path& s) -> std::optional<fs::path> {
         fs::create_directory(s / "nested");
         if (::chmod((s / "nested").c_str(), 01777) != 0 || !own_home(s / "nested" / "ann")) return std::nullopt;
         return s / "nested" / "ann";
       },
       "nested"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Root's, 1777, as /srv/shared; the test's own user stands for root when it is not root.
    const fs::path shared = dir.path() / std::to_string(n++);
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto home = row.lay_out(shared);
    if (!home) {
      std::cout << "not tried here: " << row.what << "\n";
      continue;
    }
    auto folder = lock_folder_in(*home, runtime);
    if (!row.refused_at) {
      ASSERT_TRUE(folder) << folder.error();
      EXPECT_EQ(folder->path, fs::canonical(*home) / ".local/state/app.zabrio.varnock.engine");
      struct stat st {};
      ASSERT_EQ(::lstat(folder->path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      continue;
    }
    ASSERT_FALSE(folder) << folder->path;
    EXPECT_EQ(folder.error().rfind((shared / row.refused_at).string() + " ", 0), 0u) << folder.error();
    EXPECT_FALSE(fs::exists(*home / ".local/state")) << "made below what another account put there";
  }
}

}  // namespace
}  // namespace varnock
