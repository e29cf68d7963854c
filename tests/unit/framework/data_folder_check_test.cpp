// The start's check of the website-data folder: what a run as root or another account leaves where
// the webview keeps the page's data ends the start with the way back, nothing else is judged, and
// what it costs (the system calls it makes, counted by tracing a child process that runs it) does not
// grow with what the webview does not keep, and stops at the limit. A folder others could write in is
// made the user's alone, once.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/website_data_folder.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace varnock::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

// Calls the memory allocator makes for itself: how many depends on the allocator (a sanitizer's
// makes many more), not on what the check looks at.
bool is_memory_call(long number) {
  switch (number) {
    case SYS_mmap: case SYS_munmap: case SYS_mremap: case SYS_mprotect: case SYS_madvise: case SYS_brk: return true;
    default: return false;
  }
}

// The system calls `work` makes in a traced child, after an untraced first run (what a process
// does once, such as reading the name of its home, is not the work's cost), the allocator's own
// left out; none when the child cannot be traced. The child's status is the work's: 0 when it
// answered true.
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
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {  // entry and exit of each call
      user_regs_struct regs {};
      if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0 || !is_memory_call(static_cast<long>(regs.orig_rax))) ++stops;
    }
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

TEST(DataFolderCheck, WhatTheWebviewDoesNotKeepCostsNothingAndTheLimitBoundsTheRest) {
  const fs::path base = varnock::testing::make_temp_folder("varnock-data-check");
  ASSERT_FALSE(base.empty());
  const auto folder = [&](const char* name) { return base / name / "app.zabrio.varnock.engine"; };
  fs::create_directories(folder("empty"));
  // The updater's folder, a disk's lost+found, and what else lies there that is not the webview's.
  ASSERT_EQ(make_files(folder("outside"), {"Updater/previous", "lost+found", "Updater", "old-cache"}, 20000), 20000);
  // Inside the stores, but nothing the webview keeps: notes beside the local storage databases, a
  // folder of someone's there, files beside the storage salt, a folder beside the indexed databases.
  ASSERT_EQ(make_files(folder("notes"), {"localstorage", "localstorage/theirs", "storage", "databases/theirs"}, 8000),
            8000);
  // The indexed database's blobs, each a file the webview keeps.
  const char* database = "databases/indexeddb/v1/varnock-app_localhost_0/176C049B";
  ASSERT_EQ(make_files(folder("inside"), {database}, 2000), 2000);

  const auto passes = [](const fs::path& data, std::size_t limit, bool complete) {
    return [=] {
      const auto check = check_data_folder(data.string(), limit);
      return !check.refusal && check.complete == complete;
    };
  };
  const auto on_empty = system_calls_of(passes(folder("empty"), kWebviewEntriesRead, true));
  const auto on_outside = system_calls_of(passes(folder("outside"), kWebviewEntriesRead, true));
  const auto on_notes = system_calls_of(passes(folder("notes"), kWebviewEntriesRead, true));
  const auto on_inside = system_calls_of(passes(folder("inside"), kWebviewEntriesRead, true));
  const auto past_limit = system_calls_of(passes(folder("inside"), 500, false));
  if (!on_empty || !on_outside || !on_notes || !on_inside || !past_limit) {
    fs::remove_all(base);
    GTEST_SKIP() << "this process cannot trace its children";
  }
  for (const auto& c : {on_empty, on_outside, on_notes, on_inside, past_limit}) EXPECT_EQ(c->status, 0);
  EXPECT_GT(on_empty->calls, 0);
  EXPECT_EQ(on_outside->calls, on_empty->calls);
  // Listing the stores' folders: a few calls for thousands of names, and no look at any of them.
  EXPECT_LE(on_notes->calls, on_empty->calls + 100) << on_empty->calls;
  // One look at each entry the webview keeps, and opening, listing and closing its folders.
  EXPECT_GE(on_inside->calls, on_empty->calls + 2000) << "the blobs were not judged";
  EXPECT_LE(on_inside->calls, on_empty->calls + 2000 + 64) << on_empty->calls;
  EXPECT_LE(past_limit->calls, on_empty->calls + 500 + 64) << on_empty->calls;
  fs::remove_all(base);
}

// The check runs as the user nobody (the account the files are given to); the others are root and an
// account without a name, as a group member's files are to the user.
constexpr uid_t kUser = 65534, kOther = 4242;

// Lays out `items` below `data` inside `top` (everything the user's, then each item's owner and mode).
struct Item {
  std::string path;  // below the data folder; what lies between is the user's
  enum Kind { File, Folder, Link, Linked } kind;  // Linked: a file with another link beside the data folder
  mode_t mode;
  uid_t owner;
};
void lay_out(const fs::path& top, const fs::path& data, const std::vector<Item>& items, const fs::path& target) {
  for (const auto& i : items) {
    const fs::path p = data / i.path;
    fs::create_directories(i.kind == Item::Folder ? p : p.parent_path());
    if (i.kind == Item::Link) fs::create_symlink(target, p);
    else std::ofstream(p) << "";
    if (i.kind == Item::Linked) fs::create_hard_link(p, top / ("elsewhere-" + p.filename().string()));
  }
  fs::create_directories(data);
  for (const auto& e : fs::recursive_directory_iterator(top)) ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(top.c_str(), kUser, kUser), 0);
  // Deepest first, so that a folder closed to its owner is closed after what lies in it was made.
  for (auto i = items.rbegin(); i != items.rend(); ++i) {
    const fs::path p = data / i->path;
    ASSERT_EQ(::lchown(p.c_str(), i->owner, i->owner), 0);
    if (i->kind != Item::Link) {
      ASSERT_EQ(::chmod(p.c_str(), i->mode), 0);
    }
  }
}

// "@" in a line stands for the data folder.
std::string at(std::string line, const std::string& folder) {
  for (std::size_t p; (p = line.find('@')) != std::string::npos;) line.replace(p, 1, folder);
  return line;
}

// What a run as root or another account left where the webview keeps the page's data ends the start
// with its owner and the way back: root's is given back (which keeps what that run wrote), another
// account's file or link (even one the user could use) the user removes, another account's folder
// its owner or whoever has sudo removes, the user's own entry closed to its owner is opened, and the
// user's own file that another link reaches is copied to a file of its own. What the webview does not keep, entries the user can use,
// root's past the old cap of 1,024 entries (now judged), and links of the user's start; what lies
// past the limit starts too, and the check says it did not judge it.
TEST(DataFolderCheck, WhatOthersLeftWhereTheWebviewKeepsDataEndsTheStartWithTheWayBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files are other accounts', the check runs as another user";
  const std::string origin = "varnock-app_localhost_0";
  const std::string local = "localstorage/" + origin + ".localstorage";
  const std::string database = "databases/indexeddb/v1/" + origin + "/176C049B36FE08BED62E16B01BEEC75F";
  const std::vector<Item> local_files{{local, Item::File, 0644, 0}, {local + "-wal", Item::File, 0644, 0},
                                      {local + "-shm", Item::File, 0644, 0}};
  const std::vector<Item> database_folder{{database, Item::Folder, 0755, 0},
                                          {database + "/IndexedDB.sqlite3", Item::File, 0644, 0}};
  const auto owned_by = [](std::vector<Item> items, uid_t owner) {
    for (auto& i : items) i.owner = owner;
    return items;
  };
  const auto held = [](const std::string& entry) {
    return "The website-data folder @ holds @/" + entry +
           ", which belongs to root, and the page's data cannot be kept there. Give it back with: sudo chown -R "
           "nobody: @";
  };
  const auto theirs = [](const std::string& entry, const std::string& way) {
    return "The website-data folder @ holds @/" + entry +
           ", which belongs to uid 4242, and the page's data is never kept where uid 4242 can read and change it. " +
           (way == "rm" ? "Remove it with: rm" : way) + " @/" + entry;
  };
  // Many origins' local storage (three files each) fill more than the old cap before the databases.
  std::vector<Item> past_old_cap;
  for (int i = 0; i < 400; ++i)
    for (const char* end : {"", "-wal", "-shm"})
      past_old_cap.push_back({"localstorage/https_site" + std::to_string(i) + ".example_0.localstorage" + end,
                              Item::File, 0600, kUser});
  past_old_cap.push_back({database + "/17.blob", Item::File, 0600, 0});
  std::vector<Item> blobs;
  for (int i = 0; i < 50; ++i) blobs.push_back({database + "/" + std::to_string(i) + ".blob", Item::File, 0600, kUser});
  const struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<std::string> lines;  // the refusal is one of these; none: the start goes on
    bool through_link = false;       // the folder is named through a link of the user's
    std::size_t limit = kWebviewEntriesRead;
    bool complete = true;
  } cases[] = {
      {"root's local storage file with its -wal and -shm", local_files, {held(local), held(local + "-wal"), held(local + "-shm")}},
      {"root's indexed database folder", database_folder, {held(database)}},
      {"root's local storage file, the folder named through a link", local_files,
       {held(local), held(local + "-wal"), held(local + "-shm")}, true},
      {"root's blob past 1,200 entries of the user's", past_old_cap, {held(database + "/17.blob")}},
      {"the same files the user's own", owned_by(local_files, kUser), {}},
      {"the same folder the user's own", owned_by(database_folder, kUser), {}},
      {"root's local storage file the user may write", {{local, Item::File, 0666, 0}}, {}},
      {"root's files in the updater's folder and lost+found",
       {{"Updater/previous/Varnock", Item::File, 0600, 0}, {"lost+found/x", Item::File, 0600, 0}}, {}},
      {"another account's note and folder beside the local storage",
       {{"localstorage/notes.txt", Item::File, 0600, kOther}, {"localstorage/theirs", Item::Folder, 0700, kOther},
        {"storage/notes.txt", Item::File, 0600, kOther}},
       {}},
      {"a link of the user's to root's file where no store is", {{"localstorage/link", Item::Link, 0, kUser}}, {}},
      {"a link of the user's in a store's place", {{"localstorage", Item::Link, 0, kUser}}, {}},
      {"another account's local storage file", {{local, Item::File, 0600, kOther}}, {theirs(local, "rm")}},
      {"another account's local storage file the user may write, with its link beside",
       {{local, Item::Linked, 0666, kOther}}, {theirs(local, "rm")}},
      {"another account's indexed database folder", {{database, Item::Folder, 0700, kOther}},
       {theirs(database, "Its owner uid 4242 can remove it, or whoever has sudo, with: sudo rm -r")}},
      {"another account's empty store folder the user may write", {{"localstorage", Item::Folder, 0777, kOther}},
       {theirs("localstorage", "Its owner uid 4242 can remove it, or whoever has sudo, with: sudo rm -r")}},
      {"the user's own local storage file with another link beside", {{local, Item::Linked, 0600, kUser}},
       {"The website-data folder @ holds @/" + local +
        ", a file with another link outside it, through which whoever made that link can read and change the "
        "page's data. Give it a file of its own with: cp @/" + local + " @/" + local + ".own && mv @/" + local +
        ".own @/" + local}},
      {"another account's link in a store's place", {{"localstorage", Item::Link, 0, kOther}},
       {"The website-data folder @ holds @/localstorage, a link that belongs to uid 4242, and the page's data would "
        "be kept where uid 4242 can change it. Remove the link with: rm @/localstorage"}},
      {"another account's link at a database's name", {{database + "/IndexedDB.sqlite3", Item::Link, 0, kOther}},
       {"The website-data folder @ holds @/" + database +
        "/IndexedDB.sqlite3, a link that belongs to uid 4242, and the page's data would be kept where uid 4242 can "
        "change it. Remove the link with: rm @/" + database + "/IndexedDB.sqlite3"}},
      {"the user's own local storage file 0444", {{local, Item::File, 0444, kUser}},
       {"The website-data folder @ holds @/" + local +
        ", which is closed to its owner, and the page's data cannot be kept there. Open it with: chmod u+rw @/" +
        local}},
      {"the user's own local storage folder 0555",
       {{"localstorage", Item::Folder, 0555, kUser}, {local, Item::File, 0644, kUser}},
       {"The website-data folder @ holds @/localstorage, which is closed to its owner, and the page's data cannot "
        "be kept there. Open it with: chmod u+rwx @/localstorage"}},
      {"blobs past the limit", blobs, {}, false, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varnock::testing::TempDir tmp;
    const fs::path data = tmp.path() / "app.zabrio.varnock.engine";
    const fs::path roots = tmp.path() / "roots";
    std::ofstream(roots) << "x";
    lay_out(tmp.path(), data, c.items, roots);
    ASSERT_EQ(::chown(roots.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(roots.c_str(), 0644), 0);
    std::string folder = data.string();
    if (c.through_link) {
      const fs::path link = tmp.path() / "moved";
      fs::create_symlink(data, link);
      ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
      folder = link.string();
    }
    const std::string failure = varnock::testing::run_unprivileged([&]() -> std::string {
      const auto check = check_data_folder(folder, c.limit);
      if (check.complete != c.complete) return std::string("complete: ") + (check.complete ? "yes" : "no");
      if (c.lines.empty()) return check.refusal ? "refused: " + *check.refusal : "";
      for (const auto& line : c.lines)
        if (check.refusal == at(line, folder)) return "";
      return "not refused as expected: " + check.refusal.value_or("(none)");
    });
    EXPECT_EQ(failure, "");
  }
}

// A data folder of the user's that another account could read, enter or write in (its mode, a group
// that is not the user's private one, an access list), or an entry in it that another account could
// write in or that keeps an access list (an earlier version closed the folder alone), is made the
// user's alone (the owner's bits, no access lists) with everything of the user's in the program's and
// the webview's folders, with one line, and the next start finds nothing to say; what others could
// only read behind a closed folder, and a folder that is not the user's, are left as they are.
TEST(DataFolderCheck, AFolderOthersCouldReachIsMadeTheUsersAloneOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders' group and access lists, the check as another user";
  const std::string kOtherName = "uid 4242";
  const struct Case {
    const char* name;
    std::map<std::string, mode_t> modes;  // "" is the data folder; the user's, group users
    std::string acl;                      // setfacl's entries, empty for none
    std::string line;                     // none: nothing to say
    bool roots = false;                   // the data folder is root's
    std::string acl_on = "";              // where the access list is, "" the data folder
  } cases[] = {
      {"closed already", {{"", 0700}, {"localstorage", 0700}}, "", ""},
      {"what the webview made behind a closed folder", {{"", 0700}, {"databases", 0755}, {"storage", 0755}}, "", ""},
      {"open to the user's group only, which is shared", {{"", 0770}}, "",
       "Varnock made @ the user's alone: it was writable by the group users, which is not the user's own private "
       "group."},
      {"writable by every user", {{"", 0777}}, "", "Varnock made @ the user's alone: it was writable by every user."},
      {"sticky and writable by every user", {{"", 01777}}, "",
       "Varnock made @ the user's alone: it was writable by every user, who may make what is gone from it again."},
      {"readable by every user (umask 022), the stores too",
       {{"", 0755},
        {"localstorage", 0755},
        {"databases", 0755},
        {"databases/indexeddb", 0755},
        {"databases/indexeddb/v1", 0755}},
       "",
       "Varnock made @ (and 4 of the entries in it) the user's alone: it was readable by every user."},
      {"an access list that lets another account write", {{"", 0700}}, "u:4242:rwx",
       "Varnock made @ the user's alone: it was writable through its access list by the user " + kOtherName + "."},
      {"a store folder writable by every user behind a closed data folder", {{"", 0700}, {"localstorage", 0777}}, "",
       "Varnock made @ and what it holds the user's alone: @/localstorage was writable by every user."},
      {"the updater's folder with an access list behind a closed data folder",
       {{"", 0700}, {"Updater", 0700}, {"Updater/staging", 0700}}, "g:100:rwx",
       "Varnock made @ and what it holds the user's alone: @/Updater was writable through its access list by the "
       "group users, which is not the user's own private group.", false, "Updater"},
      {"the folder and two stores", {{"", 0777}, {"localstorage", 0777}, {"databases", 0775}}, "",
       "Varnock made @ (and 2 of the entries in it) the user's alone: it was writable by every user."},
      {"root's folder", {{"", 0777}}, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varnock::testing::TempDir tmp;
    const fs::path data = tmp.path() / "app.zabrio.varnock.engine";
    fs::create_directories(data);
    for (const auto& [name, mode] : c.modes) fs::create_directories(data / name);
    ASSERT_EQ(::chown(tmp.path().c_str(), kUser, kUser), 0);
    for (const auto& [name, mode] : c.modes) {
      ASSERT_EQ(::chown((data / name).c_str(), c.roots ? 0 : kUser, 100), 0);
      ASSERT_EQ(::chmod((data / name).c_str(), mode), 0);
    }
    const fs::path listed = data / c.acl_on;
    if (!c.acl.empty() && std::system(("setfacl -R -m '" + c.acl + "' -m 'd:" + c.acl + "' '" + listed.string() +
                                       "' 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "no setfacl, or " << tmp.path() << " keeps no access lists";
    const std::string failure = varnock::testing::run_unprivileged([&]() -> std::string {
      const auto first = keep_data_folder_private(data.string());
      const auto second = keep_data_folder_private(data.string());
      if (first.value_or("") != (c.line.empty() ? "" : at(c.line, data.string())))
        return "said: " + first.value_or("(nothing)");
      if (second) return "said again: " + *second;
      return "";
    });
    EXPECT_EQ(failure, "");
    for (const auto& [name, mode] : c.modes) {
      struct stat st{};
      ASSERT_EQ(::stat((data / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.line.empty() ? mode : 0700u) << name;
      if (c.line.empty()) continue;
      char list[256];
      for (const char* attr : {"system.posix_acl_access", "system.posix_acl_default"})
        EXPECT_LT(::getxattr((data / name).c_str(), attr, list, sizeof list), 0) << name << attr;
    }
  }
}

}  // namespace
}  // namespace varnock::platform::linux_impl
