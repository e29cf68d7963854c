#include "base/user_lock.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A deadline already past: the lock is taken only if it is free now.
Result<Fd, LockWaitError> try_now(const fs::path& file, std::string_view key, LockMode mode) {
  return hold_key_lock(file, key, mode, Clock::now());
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

// A holder killed mid-write leaves the lock free for the next process; the killed "set" itself is
// what the stored digests guard against.
TEST(KeyLock, AHolderThatDiesReleasesIt) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "store.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto held = hold_key_lock(file, "keyring", LockMode::exclusive, Clock::now());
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
  auto waited = hold_key_lock(file, "keyring", LockMode::shared, Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().timed_out);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(try_now(file, "keyring", LockMode::exclusive));
}

// What another account could have planted or could reach is refused before anything is locked, and
// what a link pointed at is left as it was.
TEST(KeyLock, RefusesLinksAndFoldersOrFilesOfOthers) {
  testing::TempDir dir;
  const fs::path victim = dir.path() / "victim.txt";
  std::ofstream(victim) << "kept";
  struct Row {
    const char* what;
    std::function<bool(const fs::path& folder)> plant;  // false: cannot be set up here
  };
  const Row rows[] = {
      {"a link at the lock's name", [&](const fs::path& f) { fs::create_symlink(victim, f / "store.lock"); return true; }},
      {"a dangling link at the lock's name",
       [&](const fs::path& f) { fs::create_symlink(f / "made.txt", f / "store.lock"); return true; }},
      {"a folder anyone may write",
       [](const fs::path& f) { return ::chmod(f.c_str(), 0777) == 0; }},
      {"a lock file of another account",
       [](const fs::path& f) {
         const fs::path lock = f / "store.lock";
         std::ofstream(lock).put('x');
         struct passwd* nobody = ::getpwnam("nobody");
         return ::geteuid() == 0 && nobody && ::chown(lock.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       }},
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
    ASSERT_FALSE(held);
    EXPECT_FALSE(held.error().timed_out);
    EXPECT_NE(held.error().reason.find(folder.string()), std::string::npos) << held.error().reason;
    EXPECT_FALSE(fs::exists(folder / "made.txt"));
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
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
    EXPECT_EQ(folder->string().rfind(home.string() + "/", 0), 0u) << *folder;
    struct stat st {};
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (seen) {
      EXPECT_EQ(*folder, *seen);
    }
    seen = *folder;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace varnock
