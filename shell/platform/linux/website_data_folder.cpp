#include "platform/linux/website_data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>

#include "base/path_trust.h"
#include "base/taken_folder.h"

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

// Whether an entry another account owns keeps the webview out: what a run as root with the user's
// HOME made (the user's own entries the user can always mend). Links and other kinds are never
// opened, and never followed: the webview makes none in its stores, and a link there could lead the
// check out of them (the links above the folder, to the home or the data folder, are followed).
bool taken_from_user(const std::string& path, const struct stat& st, uid_t me) {
  if (st.st_uid == me || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return false;
  return refusal_to_use(path, S_ISDIR(st.st_mode)) != 0;
}

// A run as root with the user's HOME leaves the folder the user's but what the webview made in it,
// at any depth, root's (its local storage file, an indexed database's folder). The first such entry,
// the shallowest first: the webview's own names at the top, then what lies below them, read up to
// the cap; else none.
std::optional<std::string> entry_taken_from_user(const std::string& data_dir) {
  const uid_t me = ::geteuid();
  std::deque<std::string> folders;
  for (const char* name : kWebviewEntries) {
    std::string entry = data_dir + "/" + name;
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (taken_from_user(entry, st, me)) return entry;
    if (S_ISDIR(st.st_mode)) folders.push_back(std::move(entry));
  }
  // Every folder queued was read as an entry, so the queue stays within the cap too.
  std::size_t read = 0;
  while (!folders.empty() && read < kWebviewEntriesRead) {
    const std::string folder = std::move(folders.front());
    folders.pop_front();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // a folder of the user's that cannot be read: nothing tells
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      ::close(fd);
      continue;
    }
    std::optional<std::string> taken;
    while (!taken && read < kWebviewEntriesRead) {
      const dirent* e = ::readdir(listing);
      if (!e) break;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ++read;
      struct stat st{};
      if (::fstatat(::dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string entry = folder + "/" + e->d_name;
      if (taken_from_user(entry, st, me)) taken = std::move(entry);
      else if (S_ISDIR(st.st_mode)) folders.push_back(std::move(entry));
    }
    ::closedir(listing);
    if (taken) return taken;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> why_data_folder_is_unusable(const std::string& data_dir) {
  const std::string folder = "The website-data folder " + data_dir;
  const int err = refusal_to_use(data_dir, true);
  if (err == 0) {
    const auto entry = entry_taken_from_user(data_dir);
    if (!entry) return std::nullopt;
    struct stat st{};
    const uid_t owner = ::lstat(entry->c_str(), &st) == 0 ? st.st_uid : 0;
    return folder + " holds " + *entry + ", which belongs to " + user_name(owner) +
           ", and the page's data cannot be kept there. " + give_back_line(data_dir);
  }
  const std::string lost = ", and the page's data cannot be kept in it";
  if (err == EACCES) {
    struct stat st{};
    if (::stat(data_dir.c_str(), &st) == 0 && st.st_uid == ::geteuid())
      return folder + " is closed to its owner" + lost + ". Open it with: chmod u+rwx " + shell_word(data_dir);
    // A folder above it that a start with sudo made may keep the user out of it as well.
    if (auto taken = taken_folder(data_dir, g_get_home_dir())) {
      const std::string owner = user_name(taken->owner);
      if (taken->is_path) return folder + " belongs to " + owner + lost + ". " + give_back_line(taken->path);
      return folder + " cannot be used" + lost + ": " + taken->path + " belongs to " + owner + ". " +
             give_back_line(taken->path);
    }
  }
  if (err == EROFS) return folder + " is on a read-only file system" + lost + ". " + kElsewhere;
  return folder + " cannot be written: " + g_strerror(err) + ". " + kElsewhere;
}

Result<std::string> make_website_data_folder(const std::string& identifier) {
  std::string data_dir = website_data_folder(identifier, g_getenv("XDG_DATA_HOME"), g_get_home_dir());
  if (data_dir.empty()) return fail("The user's data folder is unknown.");
  if (g_mkdir_with_parents(data_dir.c_str(), 0700) != 0) {
    const int err = errno;
    std::string why = "The website-data folder " + data_dir + " could not be made: " + g_strerror(err) + ".";
    // A folder on the way that root took can be given back; on a read-only disk none can be made.
    if (auto taken = err == EACCES ? taken_folder_line(data_dir, g_get_home_dir()) : std::nullopt) why += " " + *taken;
    else if (err == EROFS) why += std::string(" ") + kElsewhere;
    return fail(why);
  }
  if (auto why = why_data_folder_is_unusable(data_dir)) return fail(*why);
  return data_dir;
}

}  // namespace varnock::platform::linux_impl
