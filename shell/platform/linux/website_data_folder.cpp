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
// `parent`), with the way back; none when it can. Links are never followed: another account's link
// would lead the page's data where that account reads and changes it; the user's own is the user's
// choice. Another account's entry the user can use is left as it is; one the user cannot use is what
// a run as root left (given back, which keeps what that run wrote) or what another account put there
// (removed, where the user may). The user's own entry closed to its owner is opened with chmod.
std::optional<std::string> why_entry_is_unusable(const std::string& data_dir, const std::string& path,
                                                 const struct stat& st, const std::string& parent_path,
                                                 const struct stat& parent, uid_t me) {
  const std::string holds = "The website-data folder " + data_dir + " holds " + path;
  const std::string lost = ", and the page's data cannot be kept there. ";
  const bool folder = S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid == me || st.st_uid == 0) return std::nullopt;
    const std::string owner = user_name(st.st_uid);
    std::string line = holds + ", a link that belongs to " + owner + ", and the page's data would be kept where " +
                       owner + " can change it. ";
    if (removable_from(parent_path, parent, me)) return line + "Remove the link with: rm " + shell_word(path);
    return line + give_back_line(data_dir);
  }
  if (!folder && !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid == me) {
    const mode_t needed = folder ? S_IRUSR | S_IWUSR | S_IXUSR : S_IRUSR | S_IWUSR;
    if ((st.st_mode & needed) == needed) return std::nullopt;
    return holds + ", which is closed to its owner" + lost + "Open it with: chmod " + (folder ? "u+rwx " : "u+rw ") +
           shell_word(path);
  }
  if (refusal_to_use(path, folder) == 0) return std::nullopt;
  const std::string belongs = holds + ", which belongs to " + user_name(st.st_uid) + lost;
  if (st.st_uid != 0 && removable_from(parent_path, parent, me))
    return belongs + "Remove it with: rm " + (folder ? "-r " : "") + shell_word(path);
  return belongs + give_back_line(data_dir);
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

std::optional<std::string> keep_data_folder_private(const std::string& data_dir) {
  const uid_t me = ::geteuid();
  const Fd top(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return std::nullopt;  // the check says why
  std::string first, why;
  int failure = 0;
  std::size_t closed = 0;
  const auto close_to_others = [&](int fd, const std::string& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_uid != me || !S_ISDIR(st.st_mode)) return;
    auto open = why_others_can_change(fd, process_path_trust(), StickyFolders::are_open_to_others);
    if (!open) return;
    int err = ::fchmod(fd, 0700) == 0 ? 0 : errno;
    // A default list would give what is made in the folder later the same entries.
    for (const char* list : {"system.posix_acl_access", "system.posix_acl_default"})
      if (::fremovexattr(fd, list) != 0 && errno != ENODATA && errno != ENOTSUP && err == 0) err = errno;
    if (closed++ == 0) {
      first = path;
      why = std::move(*open);
      failure = err;
    }
  };
  close_to_others(top.get(), data_dir);
  // Behind a folder only the user may enter, the stores are out of every other account's reach
  // whatever their modes (the webview makes them as the umask gives): they are closed along with an
  // open data folder, never on their own.
  if (closed == 0) return std::nullopt;
  for (const char* name : kWebviewEntries) {
    const Fd store(::openat(top.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (store.get() >= 0) close_to_others(store.get(), data_dir + "/" + name);
  }
  if (closed == 0) return std::nullopt;
  const std::string more =
      closed > 1 ? " (and " + std::to_string(closed - 1) + " of the webview's folders in it)" : std::string();
  if (failure != 0)
    return "Varnock could not make " + first + more + " the user's alone (" + g_strerror(failure) + "): it " + why + ".";
  // The reason as it stood before: "is writable by ..." was.
  if (why.starts_with("is ")) why.replace(0, 2, "was");
  else if (why.starts_with("has ")) why.replace(0, 3, "had");
  return "Varnock made " + first + more + " the user's alone: it " + why + ".";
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
  // plant in it afterwards is then nothing.
  if (auto line = keep_data_folder_private(data_dir)) std::fprintf(stderr, "%s\n", line->c_str());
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
