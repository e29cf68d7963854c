#include "platform/linux/website_data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "base/path_trust.h"
#include "base/private_folder.h"
#include "base/taken_folder.h"
#include "base/unique_fd.h"

namespace varnock::platform::linux_impl {

std::string website_data_folder(const std::string& identifier, const char* xdg_data_home, const char* home) {
  std::string base;
  if (xdg_data_home && xdg_data_home[0] == '/') base = xdg_data_home;
  else if (home && home[0] == '/') base = std::string(home) + "/.local/share";
  else return {};
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + identifier;
}

namespace {

constexpr const char* kElsewhere = "Start Varnock with XDG_DATA_HOME set to a folder that can be written.";

// The names the webview keeps in its base-data-directory (WebKitGTK 2.50): what a start and a page
// that keeps data make there, and the stores it makes when a page first uses them. Nothing else in
// the folder is the webview's: the updater judges its own folder, the guard replaces its own lock
// and socket, and a disk's lost+found, where the folder is the top of a disk, is nobody's concern.
constexpr const char* kWebviewEntries[] = {
    "localstorage", "databases", "storage", "mediakeys", "serviceworkers", "deviceidhashsalts", "itp",
};
// What it makes there at every start (an empty databases/ it removes again, and makes when a page
// first keeps an indexed database).
constexpr const char* kMadeAtStart[] = {"localstorage", "storage", "mediakeys"};

// The errno of a real refusal to use `path` as a folder (read, write, enter) or a file (read,
// write): EACCES, EROFS, or EPERM when the use itself was tried; 0 when the use is allowed or
// nothing tells. A system-call filter may answer the access test itself with EPERM or ENOSYS (glibc
// falls back to the older call on ENOSYS only); then the use is tried for real, leaving nothing.
int refusal_to_use(const std::string& path, bool folder) {
  if (::faccessat(AT_FDCWD, path.c_str(), folder ? R_OK | W_OK | X_OK : R_OK | W_OK, AT_EACCESS) == 0) return 0;
  if (errno == EACCES || errno == EROFS) return errno;
  const auto refused = [](int err) { return err == EACCES || err == EPERM || err == EROFS ? err : 0; };
  if (!folder) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refused(errno);
    ::close(fd);
    return 0;
  }
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return refused(errno);
  // A nameless file is gone with its descriptor; a file system without them gets a named one.
  int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  int err = fd < 0 ? errno : 0;
  if (fd < 0 && (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)) {
    std::string name = path + "/.varnock-write-check-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    err = fd < 0 ? errno : 0;
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd >= 0) ::close(fd);
  ::close(dir);
  return refused(err);
}

// Where below a store the webview keeps its data: a page's stores are files and folders of known
// names; anything else a store folder holds (a note someone left, a folder of theirs) the webview
// never opens, and it is not judged.
enum class Keeps {
  LocalStorage,  // one database per origin: <origin>.localstorage with its -wal, -shm, -journal
  Databases,     // indexeddb/, and everything below it
  Storage,       // the salt and the origins' folders, and everything below those
  MediaKeys,     // v1/, and everything below it
  Everything,
};

Keeps keeps_of_store(std::string_view name) {
  if (name == "localstorage") return Keeps::LocalStorage;
  if (name == "databases") return Keeps::Databases;
  if (name == "storage") return Keeps::Storage;
  if (name == "mediakeys") return Keeps::MediaKeys;
  return Keeps::Everything;
}

// Whether the entry `name` (a folder when `folder`) in a folder that keeps `where` is the webview's.
bool kept_by_webview(Keeps where, std::string_view name, bool folder) {
  switch (where) {
    case Keeps::LocalStorage:
      for (std::string_view end : {".localstorage", ".localstorage-wal", ".localstorage-shm", ".localstorage-journal"})
        if (name.size() > end.size() && name.ends_with(end)) return true;
      return false;
    case Keeps::Databases: return name == "indexeddb";
    case Keeps::Storage: return name == "salt" || folder;
    case Keeps::MediaKeys: return name == "v1";
    case Keeps::Everything: return true;
  }
  return false;
}

// Whether the user may remove an entry of `parent` (the folder's status): the user's own folder, or
// one the user may write that is not sticky.
bool removable_from(const std::string& parent_path, const struct stat& parent, uid_t me) {
  if (parent.st_uid == me) return true;
  if (parent.st_mode & S_ISVTX) return false;
  return ::faccessat(AT_FDCWD, parent_path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

struct Judged {
  std::optional<std::string> refusal;
  bool complete = true;
};

// Why the webview could not keep the page's data in the entry `path` (its status `st`, in the folder
// `parent`), with the way back; none when it can. Nothing of another account's is used: its link
// would lead the page's data where that account reads and changes it, its file or folder it can
// open again whenever it likes, and the user's own file with another link is reached through that
// link by whoever made it. Root's entry the user can use is left as it is; one the user cannot use is
// what a run as root left (given back, which keeps what that run wrote). The way back is one the
// user can carry out, or names who can: the user removes another account's file or link from a
// folder of the user's; another account's folder only its owner or root can empty. The user's own
// entry closed to its owner is opened with chmod. The program itself never moves or removes any.
std::optional<std::string> why_entry_is_unusable(const std::string& data_dir, const std::string& path,
                                                 const struct stat& st, const std::string& parent_path,
                                                 const struct stat& parent, uid_t me) {
  const std::string holds = "The website-data folder " + data_dir + " holds " + path;
  const std::string lost = ", and the page's data cannot be kept there. ";
  const bool folder = S_ISDIR(st.st_mode);
  const bool link = S_ISLNK(st.st_mode);
  if (!folder && !link && !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != me && st.st_uid != 0) {
    const std::string owner = user_name(st.st_uid);
    const std::string line =
        link ? holds + ", a link that belongs to " + owner + ", and the page's data would be kept where " + owner +
                   " can change it. "
             : holds + ", which belongs to " + owner + ", and the page's data is never kept where " + owner +
                   " can read and change it. ";
    if (!folder && removable_from(parent_path, parent, me))
      return line + (link ? "Remove the link with: rm " : "Remove it with: rm ") + shell_word(path);
    return line + "Its owner " + owner + " can remove it, or whoever has sudo, with: sudo rm -r " + shell_word(path);
  }
  if (link) return std::nullopt;  // the user's own, or root's: their choice
  if (st.st_uid == me) {
    const mode_t needed = folder ? S_IRUSR | S_IWUSR | S_IXUSR : S_IRUSR | S_IWUSR;
    if ((st.st_mode & needed) != needed)
      return holds + ", which is closed to its owner" + lost + "Open it with: chmod " + (folder ? "u+rwx " : "u+rw ") +
             shell_word(path);
    if (!folder && st.st_nlink > 1) {
      const std::string own = shell_word(path + ".own");
      return holds + ", a file with another link outside it, through which whoever made that link can read and "
                     "change the page's data. Give it a file of its own with: cp " +
             shell_word(path) + " " + own + " && mv " + own + " " + shell_word(path);
    }
    return std::nullopt;
  }
  if (refusal_to_use(path, folder) == 0) return std::nullopt;
  return holds + ", which belongs to root" + lost + give_back_line(data_dir);
}

// The webview's stores in the data folder, judged shallowest first: its own names at the top, then
// what lies below them where it keeps the page's data, up to `limit` entries read.
Judged judge_stores(const std::string& data_dir, std::size_t limit) {
  const uid_t me = ::geteuid();
  struct Folder {
    std::string path;
    Keeps keeps;
    struct stat st;
  };
  std::deque<Folder> folders;
  struct stat top{};
  if (::stat(data_dir.c_str(), &top) != 0) return {};
  for (const char* name : kWebviewEntries) {
    std::string entry = data_dir + "/" + name;
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (auto why = why_entry_is_unusable(data_dir, entry, st, data_dir, top, me)) return {std::move(why), true};
    if (S_ISDIR(st.st_mode)) folders.push_back({std::move(entry), keeps_of_store(name), st});
  }
  std::size_t read = 0;
  while (!folders.empty()) {
    if (read >= limit) return {std::nullopt, false};
    const Folder folder = std::move(folders.front());
    folders.pop_front();
    const int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // judged above: a folder that cannot be read tells nothing more
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      ::close(fd);
      continue;
    }
    Judged judged;
    while (!judged.refusal) {
      const dirent* e = ::readdir(listing);
      if (!e) break;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (read >= limit) {
        judged.complete = false;
        break;
      }
      ++read;
      // The listing's type spares a look at what the webview does not keep.
      const bool maybe_folder = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
      if (!kept_by_webview(folder.keeps, name, maybe_folder)) continue;
      struct stat st{};
      if (::fstatat(::dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!kept_by_webview(folder.keeps, name, S_ISDIR(st.st_mode))) continue;
      std::string entry = folder.path + "/" + e->d_name;
      judged.refusal = why_entry_is_unusable(data_dir, entry, st, folder.path, folder.st, me);
      if (!judged.refusal && S_ISDIR(st.st_mode)) folders.push_back({std::move(entry), Keeps::Everything, st});
    }
    ::closedir(listing);
    if (judged.refusal || !judged.complete) return judged;
  }
  return {};
}

}  // namespace

DataFolderCheck check_data_folder(const std::string& data_dir, std::size_t limit) {
  const std::string folder = "The website-data folder " + data_dir;
  const int err = refusal_to_use(data_dir, true);
  if (err == 0) {
    Judged judged = judge_stores(data_dir, limit);
    return {std::move(judged.refusal), judged.complete};
  }
  const std::string lost = ", and the page's data cannot be kept in it";
  if (err == EACCES) {
    struct stat st{};
    if (::stat(data_dir.c_str(), &st) == 0 && st.st_uid == ::geteuid())
      return {folder + " is closed to its owner" + lost + ". Open it with: chmod u+rwx " + shell_word(data_dir)};
    // A folder above it that a start with sudo made may keep the user out of it as well.
    if (auto taken = taken_folder(data_dir, g_get_home_dir())) {
      const std::string owner = user_name(taken->owner);
      if (taken->is_path) return {folder + " belongs to " + owner + lost + ". " + give_back_line(taken->path)};
      return {folder + " cannot be used" + lost + ": " + taken->path + " belongs to " + owner + ". " +
              give_back_line(taken->path)};
    }
  }
  if (err == EROFS) return {folder + " is on a read-only file system" + lost + ". " + kElsewhere};
  return {folder + " cannot be written: " + g_strerror(err) + ". " + kElsewhere};
}

std::optional<std::string> why_data_folder_is_unusable(const std::string& data_dir) {
  return check_data_folder(data_dir).refusal;
}

namespace {

// The program's own folder in the data folder beside the webview's: the updater's.
constexpr const char* kProgramFolders[] = {"Updater"};

bool is_program_or_webview_folder(std::string_view name) {
  for (const char* n : kWebviewEntries)
    if (name == n) return true;
  for (const char* n : kProgramFolders)
    if (name == n) return true;
  return false;
}

bool has_list(const std::string& path, const char* list) {
  return ::lgetxattr(path.c_str(), list, nullptr, 0) >= 0;
}

// Why an item of the user's is open to another account (to read, change or enter it, or through a
// default list to what is made in it later), in the words of the time it was found; none when it is
// the user's alone. Behind a closed folder, what others could only read or enter is out of their
// reach (the webview makes its folders as the umask gives): there only a way to change it, or a list
// that a folder's closing did not take away, counts, unless `reading`.
std::optional<std::string> why_open(const std::string& path, const struct stat& st, bool reading) {
  const bool access = has_list(path, "system.posix_acl_access");
  const bool defaults = S_ISDIR(st.st_mode) && has_list(path, "system.posix_acl_default");
  if ((st.st_mode & 077) == 0 && !access && !defaults) return std::nullopt;
  std::string value;
  if (access) {
    value.resize(65536);
    const ssize_t n = ::lgetxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
    value.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  auto why = why_others_can_change(st, access ? std::optional<std::string_view>(value) : std::nullopt,
                                   process_path_trust(), StickyFolders::are_open_to_others);
  if (!why && !reading && !access && !defaults) return std::nullopt;
  if (!why) {
    if (st.st_mode & S_IROTH) why = "is readable by every user";
    else if (st.st_mode & S_IRGRP) why = "is readable by the group " + group_name(st.st_gid);
    else if (access) why = "has an access list";
    else if (defaults) why = "has a default access list, which opens what is made in it to others";
    else why = "can be entered by other accounts";
  }
  // The reason as it stood before: "is writable by ..." was.
  if (why->starts_with("is ")) why->replace(0, 2, "was");
  else if (why->starts_with("has ")) why->replace(0, 3, "had");
  else if (why->starts_with("can ")) why->replace(0, 3, "could");
  return why;
}

// Closes the user's own item at `path` to every other account: the owner's bits alone, no lists.
int close_item(const std::string& path, const struct stat& st) {
  int err = ::chmod(path.c_str(), st.st_mode & 0700) == 0 ? 0 : errno;
  for (const char* list : {"system.posix_acl_access", "system.posix_acl_default"})
    if (::lremovexattr(path.c_str(), list) != 0 && errno != ENODATA && errno != ENOTSUP && err == 0) err = errno;
  return err;
}

}  // namespace

std::optional<std::string> keep_data_folder_private(const std::string& data_dir) {
  const uid_t me = ::geteuid();
  struct stat top{};
  if (::lstat(data_dir.c_str(), &top) != 0 || !S_ISDIR(top.st_mode) || top.st_uid != me) return std::nullopt;
  // Is anything open? The folder, and the program's and the webview's folders in it: what an earlier
  // version left open below them (it closed the folder alone) is found here too.
  struct Open {
    std::string path, why;
  };
  std::optional<Open> first;
  if (auto why = why_open(data_dir, top, true)) first = Open{data_dir, std::move(*why)};
  DIR* listing = ::opendir(data_dir.c_str());
  if (!listing) return std::nullopt;  // the check says why
  std::vector<std::string> folders;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = data_dir + "/" + e->d_name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != me || S_ISLNK(st.st_mode)) continue;
    // The guard's lock and socket are its own to judge: one that others could open it replaces, as
    // closing it would not take back what they opened already.
    if (!S_ISDIR(st.st_mode) || !is_program_or_webview_folder(name)) continue;
    folders.push_back(path);
    if (!first)
      if (auto why = why_open(path, st, false)) first = Open{path, std::move(*why)};
  }
  ::closedir(listing);
  if (!first) return std::nullopt;

  // Closed from the top down: once a folder is the user's alone, nobody else can change what lies
  // in it while it is closed. Another account's entries are left as they are (the check ends the
  // start over them), and nothing below them is reached.
  std::size_t closed = 0;
  int failure = 0;
  const auto close = [&](const std::string& path, const struct stat& st) {
    if ((st.st_mode & 077) == 0 && !has_list(path, "system.posix_acl_access") &&
        !(S_ISDIR(st.st_mode) && has_list(path, "system.posix_acl_default")))
      return;
    const int err = close_item(path, st);
    if (err != 0 && failure == 0) failure = err;
    ++closed;
  };
  close(data_dir, top);
  for (const std::string& path : folders) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me) close(path, st);
  }
  // Bounded as the check is: past the bound, what lies deeper is still behind the closed folder.
  std::deque<std::string> below(folders.begin(), folders.end());
  std::size_t seen = 0;
  while (!below.empty() && seen < kWebviewEntriesRead) {
    const std::string folder = std::move(below.front());
    below.pop_front();
    DIR* list = ::opendir(folder.c_str());
    if (!list) continue;
    while (const dirent* e = ::readdir(list)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > kWebviewEntriesRead) break;
      std::string path = folder + "/" + e->d_name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0 || st.st_uid != me || S_ISLNK(st.st_mode)) continue;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      close(path, st);
      if (S_ISDIR(st.st_mode)) below.push_back(std::move(path));
    }
    ::closedir(list);
  }
  const std::string more =
      closed > 1 ? " (and " + std::to_string(closed - 1) + " of the entries in it)" : std::string();
  const std::string what = first->path == data_dir ? data_dir + more : data_dir + " and what it holds";
  if (failure != 0)
    return "Varnock could not make " + what + " the user's alone (" + g_strerror(failure) + "): " + first->path + " " +
           first->why + ".";
  if (first->path == data_dir) return "Varnock made " + what + " the user's alone: it " + first->why + ".";
  return "Varnock made " + what + " the user's alone: " + first->path + " " + first->why + ".";
}

std::string no_modes_line(const std::string& data_dir) {
  return "The website-data folder " + data_dir +
         " is on a file system that keeps no owners or modes: every account that can reach that file system can "
         "read and change the page's data in it.";
}

std::string not_fully_checked_line(const std::string& data_dir) {
  return "Varnock did not check all of the website-data folder " + data_dir + ": its stores hold more than " +
         std::to_string(kWebviewEntriesRead) + " entries, and what lies past them was not judged.";
}

Result<std::string> make_website_data_folder(const std::string& identifier) {
  std::string data_dir = website_data_folder(identifier, g_getenv("XDG_DATA_HOME"), g_get_home_dir());
  if (data_dir.empty()) return fail("The user's data folder is unknown.");
  if (const std::error_code made = make_private_folders(data_dir)) {
    const int err = made.value();
    std::string why = "The website-data folder " + data_dir + " could not be made: " + g_strerror(err) + ".";
    // A folder on the way that root took can be given back; on a read-only disk none can be made.
    if (auto taken = err == EACCES ? taken_folder_line(data_dir, g_get_home_dir()) : std::nullopt) why += " " + *taken;
    else if (err == EROFS) why += std::string(" ") + kElsewhere;
    return fail(why);
  }
  // The folder is closed to other accounts before anything is judged or made in it: what they could
  // plant in it afterwards is then nothing. Where the file system keeps no modes nothing can close
  // it: said as it is, and the guard and the updater judge it open.
  {
    const Fd top(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st{};
    if (top.get() >= 0 && !keeps_modes(top.get()) && ::fstat(top.get(), &st) == 0) {
      note_file_system_without_modes(st.st_dev);
      std::fprintf(stderr, "%s\n", no_modes_line(data_dir).c_str());
    } else if (auto line = keep_data_folder_private(data_dir)) {
      std::fprintf(stderr, "%s\n", line->c_str());
    }
  }
  DataFolderCheck check = check_data_folder(data_dir);
  if (check.refusal) return fail(*check.refusal);
  if (!check.complete) std::fprintf(stderr, "%s\n", not_fully_checked_line(data_dir).c_str());
  // The webview makes its stores as the umask gives (0775 under a desktop's 002); made here first,
  // they are the user's alone.
  const Fd top(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : kMadeAtStart)
    if (top.get() >= 0 && ::mkdirat(top.get(), name, 0700) == 0) ::fchmodat(top.get(), name, 0700, 0);
  return data_dir;
}

}  // namespace varnock::platform::linux_impl
