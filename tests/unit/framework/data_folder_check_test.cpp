// The start's check of the website-data folder: what a run as root leaves at any depth of the
// webview's stores ends the start, nothing outside them is read, and what it costs (the system calls
// it makes, counted by tracing a child process that runs it) does not grow with what lies outside
// the stores, and inside them stops at the cap.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/website_data_folder.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace varnock::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

// The system calls `work` makes in a traced child, after an untraced first run (what a process
// does once, such as reading the name of its home, is not the work's cost); none when the child
// cannot be traced. The child's status is the work's: 0 when it answered true.
struct Counted {
  long calls = 0;
  int status = -1;
};
std::optional<Counted> system_calls_of(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(100);
    ::raise(SIGSTOP);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return std::nullopt;  // not traced
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  long stops = 0;
  int signal = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
    if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    signal = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) ++stops;  // entry and exit of each call
    else if (WSTOPSIG(status) != SIGSTOP) signal = WSTOPSIG(status);
  }
  return Counted{stops / 2, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// Files named as a long-used folder holds them, `count` in all, spread over `folders` below `base`.
int make_files(const fs::path& base, const std::vector<const char*>& folders, int count) {
  int made = 0;
  for (const char* sub : folders) fs::create_directories(base / sub);
  for (int i = 0; made < count; ++i)
    for (const char* sub : folders)
      if (made < count) std::ofstream(base / sub / std::to_string(i)), ++made;
  return made;
}

TEST(DataFolderCheck, FilesOutsideTheWebviewsStoresCostNothingAndInsideThemAtMostTheCap) {
  const fs::path base = varnock::testing::make_temp_folder("varnock-data-check");
  ASSERT_FALSE(base.empty());
  const fs::path empty = base / "a" / "app.zabrio.varnock.engine";
  const fs::path outside = base / "b" / "app.zabrio.varnock.engine";
  const fs::path inside = base / "c" / "app.zabrio.varnock.engine";
  fs::create_directories(empty);
  // The updater's folder, a disk's lost+found, and what else lies there that is not the webview's.
  ASSERT_EQ(make_files(outside, {"Updater/previous", "lost+found", "Updater", "old-cache"}, 20000), 20000);
  // The webview's stores at every depth, as a store that grew without bound holds them.
  ASSERT_EQ(make_files(inside,
                       {"localstorage", "databases/indexeddb/v1/varnock-app_localhost_0/176C049B",
                        "storage/PAHxOrqO/PAHxOrqO", "serviceworkers", "itp"},
                       20000),
            20000);

  const auto on_empty = system_calls_of([&] { return !why_data_folder_is_unusable(empty.string()); });
  const auto on_outside = system_calls_of([&] { return !why_data_folder_is_unusable(outside.string()); });
  const auto on_inside = system_calls_of([&] { return !why_data_folder_is_unusable(inside.string()); });
  if (!on_empty || !on_outside || !on_inside) {
    fs::remove_all(base);
    GTEST_SKIP() << "this process cannot trace its children";
  }
  // A folder the check stops reading at the cap starts all the same.
  EXPECT_EQ(on_empty->status, 0);
  EXPECT_EQ(on_outside->status, 0);
  EXPECT_EQ(on_inside->status, 0);
  EXPECT_GT(on_empty->calls, 0);
  EXPECT_EQ(on_outside->calls, on_empty->calls);
  // One look at each entry read, and opening, listing and closing the folders among them.
  EXPECT_LE(on_inside->calls, on_empty->calls + long(kWebviewEntriesRead) + 64) << on_empty->calls;
  EXPECT_GE(on_inside->calls, on_empty->calls + long(kWebviewEntriesRead)) << "the stores were not read";
  fs::remove_all(base);
}

// A run as root with the user's HOME leaves the user's folders and root's files and folders in
// them, at any depth of the webview's stores: the first the user cannot use ends the start with its
// owner and the way back. The user's own files, root's files the user may write, root's files
// outside the stores and root's beyond the cap start as before; links are not followed.
TEST(DataFolderCheck, WhatARunAsRootLeftInsideTheStoresEndsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files are root's, the check runs as another user";
  const std::string origin = "varnock-app_localhost_0";
  const std::string local = "localstorage/" + origin + ".localstorage";
  const std::string database = "databases/indexeddb/v1/" + origin + "/176C049B36FE08BED62E16B01BEEC75F";
  struct Item {
    std::string path;  // below the data folder; what lies between is the user's
    bool folder;
    mode_t mode;
    bool roots;
  };
  const std::vector<Item> local_files{{local, false, 0644, true}, {local + "-wal", false, 0644, true},
                                      {local + "-shm", false, 0644, true}};
  const std::vector<Item> database_folder{{database, true, 0755, true},
                                          {database + "/IndexedDB.sqlite3", false, 0644, true}};
  const auto users = [](std::vector<Item> items) {
    for (auto& i : items) i.roots = false;
    return items;
  };
  std::vector<Item> past_the_cap;
  for (std::size_t i = 0; i < kWebviewEntriesRead; ++i) past_the_cap.push_back({"storage/" + std::to_string(i), false, 0600, false});
  past_the_cap.push_back({database, true, 0700, true});
  const struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<std::string> held;  // any of these is named; none: the start goes on
    bool through_link = false;      // the folder is named through a link of the user's
  } cases[] = {
      {"root's local storage file with its -wal and -shm", local_files, {local, local + "-wal", local + "-shm"}},
      {"root's indexed database folder", database_folder, {database}},
      {"root's local storage file, the folder named through a link", local_files,
       {local, local + "-wal", local + "-shm"}, true},
      {"the same files the user's own", users(local_files), {}},
      {"the same folder the user's own", users(database_folder), {}},
      {"root's local storage file the user may write", {{local, false, 0666, true}}, {}},
      {"root's files in the updater's folder and lost+found", {{"Updater/previous/Varnock", false, 0600, true},
                                                               {"lost+found/x", false, 0600, true}}, {}},
      {"a link of the user's to root's file", {{"localstorage/link", false, 0, false}}, {}},
      {"root's folder past the cap", past_the_cap, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varnock::testing::TempDir tmp;
    const fs::path data = tmp.path() / "app.zabrio.varnock.engine";
    const fs::path roots = tmp.path() / "roots";
    std::ofstream(roots) << "x";
    ASSERT_EQ(::chmod(roots.c_str(), 0644), 0);
    for (const auto& i : c.items) {
      const fs::path p = data / i.path;
      fs::create_directories(i.folder ? p : p.parent_path());
      if (i.path.ends_with("/link")) fs::create_symlink(roots, p);
      else if (!i.folder) std::ofstream(p) << "";
    }
    fs::create_directories(data);
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(roots.c_str(), 0, 0), 0);
    for (const auto& i : c.items) {
      if (!i.roots) continue;
      const fs::path p = data / i.path;
      ASSERT_EQ(::lchown(p.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(p.c_str(), i.mode), 0);
    }
    std::string folder = data.string();
    if (c.through_link) {
      const fs::path link = tmp.path() / "moved";
      fs::create_symlink(data, link);
      ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
      folder = link.string();
    }
    const std::string failure = varnock::testing::run_unprivileged([&]() -> std::string {
      const auto why = why_data_folder_is_unusable(folder);
      if (c.held.empty()) return why ? "refused: " + *why : "";
      for (const auto& held : c.held)
        if (why == "The website-data folder " + folder + " holds " + folder + "/" + held +
                       ", which belongs to root, and the page's data cannot be kept there. Give it back with: "
                       "sudo chown -R nobody: " + folder)
          return "";
      return "not refused as expected: " + why.value_or("(none)");
    });
    EXPECT_EQ(failure, "");
  }
}

}  // namespace
}  // namespace varnock::platform::linux_impl
