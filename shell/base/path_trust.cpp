/*
 * Decides whether accounts other than the current user and root could change or read an item,
 * judged from its owner, mode bits, sticky bit and POSIX access list, and whether the user's
 * primary group is private. The trust is read lazily into a process-wide cache, from the account
 * and group databases or from a test reader. The check functions take that trust as a parameter.
 * find_unsafe_path opens each item from the path up to the root without following links and judges
 * each one with why_others_can_change. Devices noted as keeping no modes are kept in a second
 * process-wide list, which every judgement checks first.
 */
#include "base/path_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/result.h"
#include "base/unique_fd.h"

namespace varnock {

namespace {

// Calls a reentrant database lookup with a buffer that grows until the entry fits (to 1 MiB); the
// lookup's own result.
template <typename Entry, typename Lookup>
int lookup_growing(Lookup lookup, std::string& buffer, Entry& entry, Entry*& found) {
  // ERANGE means the buffer was too small. The buffer doubles, 4096, 8192 and so on up to 1048576,
  // after which ERANGE is returned as the result. The buffer must not start empty, or doubling
  // would never grow it.
  for (;;) {
    const int r = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (r != ERANGE || buffer.size() >= (1u << 20)) return r;
    buffer.resize(buffer.size() * 2);
  }
}

// Reads a database entry.
template <typename Entry, typename Lookup>
std::optional<Entry> read_entry(Lookup lookup, std::string& buffer) {
  // The entry's strings point into `buffer`, so the caller owns it and must keep it as long as the
  // entry is used.
  buffer.resize(4096);
  Entry entry{};
  Entry* found = nullptr;
  // A zero result with no entry found means the database has no such entry.
  if (lookup_growing(lookup, buffer, entry, found) != 0 || !found) return std::nullopt;
  return entry;
}

// Walks a database cursor to its end; false when the list could not be read to its end, which
// proves nothing about who shares a group.
template <typename Entry, typename Cursor, typename Visit>
bool walk_entries(const Cursor& next, Visit visit) {
  // One buffer serves every entry, so `visit` must copy what it keeps before the next call
  // overwrites it.
  std::string buffer(16384, '\0');
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int r = lookup_growing(next, buffer, entry, found);
    // Only ENOENT marks a clean end; any other error, or a zero result with no entry, counts as an
    // unfinished list.
    if (r != 0 || !found) return r == ENOENT;
    visit(*found);
  }
}

// Uses the effective user id. When the user's entry or the primary group's entry cannot be read,
// the trust keeps no private group, so every group-writable item counts as open to others.
PathTrust read_path_trust() {
  PathTrust trust;
  trust.user = ::geteuid();
  std::string pw_buffer;
  auto self = read_entry<struct passwd>(
      [&](struct passwd* e, char* b, std::size_t n, struct passwd** f) { return ::getpwuid_r(trust.user, e, b, n, f); },
      pw_buffer);
  if (!self) return trust;
  const Account user{self->pw_name, self->pw_uid, self->pw_gid};
  // The lookup by number reaches sources that do not list all their entries.
  std::string gr_buffer;
  auto group = read_entry<struct group>(
      [&](struct group* e, char* b, std::size_t n, struct group** f) { return ::getgrgid_r(user.gid, e, b, n, f); },
      gr_buffer);
  if (!group) return trust;
  std::vector<std::string> members;
  for (char** m = group->gr_mem; m && *m; ++m) members.emplace_back(*m);

  // The account and group lists are each read through one process-wide cursor.
  static std::mutex cursor;
  // setpwent/getpwent_r and setgrent/getgrent_r share one cursor per list in the process. The lock
  // keeps two callers here from rewinding or advancing each other's walk. Both lists are rewound
  // before the walk and closed after it.
  std::lock_guard<std::mutex> hold(cursor);
  ::setpwent();
  ::setgrent();
  trust.private_group = private_group_from_lists(user, members, ::getpwent_r, ::getgrent_r);
  ::endgrent();
  ::endpwent();
  return trust;
}

}  // namespace

std::string group_name(gid_t gid) {
  std::string buffer;
  auto group = read_entry<struct group>(
      [&](struct group* e, char* b, std::size_t n, struct group** f) { return ::getgrgid_r(gid, e, b, n, f); }, buffer);
  return group ? std::string(group->gr_name) : std::to_string(gid);
}

std::string user_name(uid_t uid) {
  std::string buffer;
  auto user = read_entry<struct passwd>(
      [&](struct passwd* e, char* b, std::size_t n, struct passwd** f) { return ::getpwuid_r(uid, e, b, n, f); }, buffer);
  return user ? std::string(user->pw_name) : "uid " + std::to_string(uid);
}

std::optional<std::filesystem::path> account_home(uid_t uid) {
  std::string buffer;
  auto user = read_entry<struct passwd>(
      [&](struct passwd* e, char* b, std::size_t n, struct passwd** f) { return ::getpwuid_r(uid, e, b, n, f); }, buffer);
  if (!user || !user->pw_dir || user->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(user->pw_dir);
}

namespace {

// The layout of "system.posix_acl_access": a little-endian version, then 8-byte entries.
constexpr std::uint32_t kAclVersion = 2;
// Tag values of access-list entries; parse_access_list refuses any other tag.
enum : std::uint16_t {
  kAclUserObj = 0x01,
  kAclUser = 0x02,
  kAclGroupObj = 0x04,
  kAclGroup = 0x08,
  kAclMask = 0x10,
  kAclOther = 0x20,
};
// The write bit among an entry's permission bits (read 04, write 02, execute 01).
constexpr std::uint16_t kAclWrite = 02;

struct AclEntry {
  std::uint16_t tag = 0, perm = 0;
  std::uint32_t id = 0;
};

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  // Shifts the bytes in from the last one down, so the bytes 02 00 00 00 give 2.
  for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The entries, checked as the kernel checks a list it is given: one owner, owning-group and other
// entry each, and a mask wherever named entries are.
std::optional<std::vector<AclEntry>> parse_access_list(std::string_view bytes) {
  // The size must be a 4-byte header plus whole 8-byte entries: 28 bytes is three entries, and 30
  // is refused.
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || little_endian(bytes, 0, 4) != kAclVersion)
    return std::nullopt;
  std::vector<AclEntry> entries;
  int owner = 0, group = 0, other = 0, mask = 0, named = 0;
  for (std::size_t at = 4; at < bytes.size(); at += 8) {
    // Each entry is a tag (2 bytes), permissions (2 bytes) and an id (4 bytes).
    AclEntry e{static_cast<std::uint16_t>(little_endian(bytes, at, 2)),
               static_cast<std::uint16_t>(little_endian(bytes, at + 2, 2)), little_endian(bytes, at + 4, 4)};
    switch (e.tag) {
      case kAclUserObj: ++owner; break;
      case kAclGroupObj: ++group; break;
      case kAclOther: ++other; break;
      case kAclMask: ++mask; break;
      case kAclUser:
      case kAclGroup: ++named; break;
      default: return std::nullopt;
    }
    entries.push_back(e);
  }
  if (owner != 1 || group != 1 || other != 1 || mask > 1 || (named > 0 && mask == 0)) return std::nullopt;
  return entries;
}

// The item's access list as stored; none when it has none or the file system keeps none. A
// descriptor opened O_PATH reads no attributes itself: its /proc entry names the very item.
Result<std::optional<std::string>, int> read_access_list(int fd) {
  std::string value(65536, '\0');  // the most an attribute may hold
  ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", value.data(), value.size());
  // fgetxattr refuses an O_PATH descriptor with EBADF. The /proc/self/fd link resolves to the same
  // item, so getxattr reads that item's attribute.
  if (n < 0 && errno == EBADF) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    n = ::getxattr(self.c_str(), "system.posix_acl_access", value.data(), value.size());
  }
  if (n < 0) {
    // When there is no attribute, or the file system keeps none, the mode bits alone decide, shown
    // as an empty optional; any other error is a failure.
    if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::string>();
    return fail(errno);
  }
  value.resize(static_cast<std::size_t>(n));
  return std::optional<std::string>(std::move(value));
}

}  // namespace

namespace {

// Devices noted as keeping no modes, kept for the whole process in a short vector that is searched
// linearly. It has its own lock because any thread may note a device or ask about one.
struct NoModes {
  std::mutex lock;
  std::vector<dev_t> devices;
};

NoModes& no_modes() {
  static NoModes kept;
  return kept;
}

}  // namespace

void note_file_system_without_modes(dev_t device) {
  NoModes& kept = no_modes();
  std::lock_guard<std::mutex> hold(kept.lock);
  // Each device is kept once.
  if (std::find(kept.devices.begin(), kept.devices.end(), device) == kept.devices.end())
    kept.devices.push_back(device);
}

bool keeps_no_modes(dev_t device) {
  NoModes& kept = no_modes();
  std::lock_guard<std::mutex> hold(kept.lock);
  return std::find(kept.devices.begin(), kept.devices.end(), device) != kept.devices.end();
}

std::optional<std::string> why_others_can_change(const struct stat& st, std::optional<std::string_view> access_list,
                                                 const PathTrust& trust, StickyFolders sticky) {
  // Checked first: on such a device neither owner nor mode means anything, so nothing below may
  // clear the item.
  if (keeps_no_modes(st.st_dev)) return std::string(kNoModesReason);
  // Another user who owns an item may change its mode and so anything about it.
  if (st.st_uid != trust.user && st.st_uid != 0)
    return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  // A link's mode means nothing, so once its owner is accepted it gives no reason.
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
  // With keep_their_items, a sticky folder passes even when everyone may write it, because others
  // cannot remove or rename what is already in it.
  if (sticky_folder && sticky == StickyFolders::keep_their_items) return std::nullopt;
  // A sticky folder keeps what is in it, but once an item is gone, anyone who may write the folder
  // may make it again.
  const std::string again = sticky_folder ? ", who may make what is gone from it again" : "";
  // Without a known private group every group counts as shared, so any group write right is a
  // reason.
  const auto shared_group = [&](gid_t gid) { return !trust.private_group || gid != *trust.private_group; };
  const auto not_private = ", which is not the user's own private group";
  if (st.st_mode & S_IWOTH) return "is writable by every user" + again;
  // Without an access list, the mode's group bits decide.
  if (!access_list) {
    if ((st.st_mode & S_IWGRP) && shared_group(st.st_gid))
      return "is writable by the group " + group_name(st.st_gid) + not_private + again;
    return std::nullopt;
  }
  const auto entries = parse_access_list(*access_list);
  if (!entries) return std::string("has an access list that cannot be read");
  // With no mask entry the mask lets every right through. A mask of 05 turns a named group's 07
  // into 05, which has no write.
  std::uint16_t mask = 07;
  for (const AclEntry& e : *entries)
    if (e.tag == kAclMask) mask = e.perm;
  // The owner's entry never gives a reason here, because the owner has already been found to be
  // the user or root.
  for (const AclEntry& e : *entries) {
    if (!(e.perm & mask & kAclWrite)) continue;
    if (e.tag == kAclGroupObj && shared_group(st.st_gid))
      return "is writable by the group " + group_name(st.st_gid) + not_private + again;
    if (e.tag == kAclUser && e.id != trust.user && e.id != 0)
      return "is writable through its access list by the user " + user_name(e.id) + again;
    if (e.tag == kAclGroup && shared_group(e.id))
      return "is writable through its access list by the group " + group_name(e.id) + not_private + again;
  }
  // Everyone else's entry is not limited by the mask, so it is tested on its own rights.
  for (const AclEntry& e : *entries)
    if (e.tag == kAclOther && (e.perm & kAclWrite)) return "is writable by every user" + again;
  return std::nullopt;
}

std::optional<std::string> why_others_can_change(int fd, const PathTrust& trust, StickyFolders sticky) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string("cannot be examined (") + std::strerror(errno) + ")";
  std::optional<std::string> access_list;
  // A link is judged by its owner alone, so no access list is read for it.
  if (!S_ISLNK(st.st_mode)) {
    auto read = read_access_list(fd);
    if (!read) return std::string("cannot be examined (") + std::strerror(read.error()) + ")";
    access_list = std::move(*read);
  }
  return why_others_can_change(st, access_list ? std::optional<std::string_view>(*access_list) : std::nullopt, trust,
                               sticky);
}

std::optional<std::string> why_others_can_read(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string("cannot be examined (") + std::strerror(errno) + ")";
  if (keeps_no_modes(st.st_dev)) return std::string(kNoModesReason);
  // Compared with the effective user rather than a PathTrust: here only the process's own user
  // counts as owner.
  if (st.st_uid != ::geteuid()) return std::string("belongs to another user (uid ") + std::to_string(st.st_uid) + ")";
  auto read = read_access_list(fd);
  if (!read) return std::string("cannot be examined (") + std::strerror(read.error()) + ")";
  constexpr std::uint16_t kAclRead = 04;
  // Without an access list, the group and other read bits decide, whatever the group is.
  if (!*read) {
    if (st.st_mode & S_IRGRP) return std::string("is readable by its group ") + group_name(st.st_gid);
    if (st.st_mode & S_IROTH) return std::string("is readable by every user");
    return std::nullopt;
  }
  const auto entries = parse_access_list(**read);
  if (!entries) return std::string("has an access list that cannot be read");
  std::uint16_t mask = 07;
  for (const AclEntry& e : *entries)
    if (e.tag == kAclMask) mask = e.perm;
  for (const AclEntry& e : *entries) {
    // Everyone else's right is tested before the mask, which does not limit it.
    if (e.tag == kAclOther && (e.perm & kAclRead)) return std::string("is readable by every user");
    if (!(e.perm & mask & kAclRead)) continue;
    if (e.tag == kAclGroupObj) return std::string("is readable by its group ") + group_name(st.st_gid);
    // A named entry for the owner itself gives no one else access.
    if (e.tag == kAclUser && e.id != st.st_uid)
      return std::string("is readable through its access list by the user ") + user_name(e.id);
    if (e.tag == kAclGroup) return std::string("is readable through its access list by the group ") + group_name(e.id);
  }
  return std::nullopt;
}

namespace {

// The kept trust and an optional reader used in place of the databases; one lock guards both.
struct TrustCache {
  std::mutex lock;
  std::optional<PathTrust> trust;
  std::function<PathTrust()> reader;
};

TrustCache& trust_cache() {
  static TrustCache cache;
  return cache;
}

}  // namespace

PathTrust process_path_trust() {
  TrustCache& cache = trust_cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  // Read under the lock, so threads that ask at the same time wait for a single reading instead of
  // each reading the databases.
  if (!cache.trust) cache.trust = cache.reader ? cache.reader() : read_path_trust();
  return *cache.trust;
}

void refresh_path_trust() {
  TrustCache& cache = trust_cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  // Replaces the kept trust unconditionally, using the reader if one is set.
  cache.trust = cache.reader ? cache.reader() : read_path_trust();
}

void set_path_trust_reader(std::function<PathTrust()> reader) {
  TrustCache& cache = trust_cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.reader = std::move(reader);
}

std::optional<gid_t> private_group_of(const Account& user, const std::vector<std::string>& members,
                                      const std::vector<Account>& accounts) {
  // A member list that names only the user, several times or not at all, still counts as private.
  for (const std::string& m : members)
    if (m != user.name) return std::nullopt;
  // `accounts` may include the user itself, which the uid test skips.
  for (const Account& a : accounts)
    if (a.gid == user.gid && a.uid != user.uid) return std::nullopt;
  return user.gid;
}

std::optional<gid_t> private_group_from_lists(const Account& user, std::vector<std::string> members,
                                              const AccountCursor& accounts, const GroupCursor& groups) {
  // Every account whose primary group is the user's, the user included.
  std::vector<Account> sharing;
  const bool all_accounts = walk_entries<struct passwd>(accounts, [&](const struct passwd& e) {
    if (e.pw_gid == user.gid) sharing.push_back({e.pw_name, e.pw_uid, e.pw_gid});
  });
  // A group may be written on more than one line, each with members of its own; a lookup by number
  // gives only the first, and every member of every line is in the group.
  const bool all_groups = walk_entries<struct group>(groups, [&](const struct group& e) {
    if (e.gr_gid != user.gid) return;
    // Members are added to the copy passed in, so repeating a name from the first line does no
    // harm.
    for (char** m = e.gr_mem; m && *m; ++m) members.emplace_back(*m);
  });
  // A list that was not read to its end proves nothing, so the group is left shared.
  if (!all_accounts || !all_groups) return std::nullopt;
  return private_group_of(user, members, sharing);
}

std::optional<UnsafePath> find_unsafe_path(const std::filesystem::path& path, const PathTrust& trust,
                                           StickyFolders sticky) {
  // A relative path has no fixed set of folders above it to judge.
  if (!path.is_absolute()) return UnsafePath{path, "is not an absolute path"};
  std::filesystem::path current = path;
  while (true) {
    // Another user who can change an item or a folder on its path can swap what it names.
    const Fd item(::open(current.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // errno here comes from whichever of open or fstat failed.
    if (item.get() < 0 || ::fstat(item.get(), &st) != 0)
      return UnsafePath{current, std::string("cannot be examined (") + std::strerror(errno) + ")"};
    if (S_ISLNK(st.st_mode)) return UnsafePath{current, "is a symbolic link"};
    if (auto why = why_others_can_change(item.get(), trust, sticky)) return UnsafePath{current, std::move(*why)};
    std::filesystem::path parent = current.parent_path();
    // The root's parent is the root itself, so the walk ends after the root has been judged: a
    // path is judged from the item up to /.
    if (parent == current || parent.empty()) return std::nullopt;
    current = parent;
  }
}

}  // namespace varnock
