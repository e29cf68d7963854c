#include "base/path_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace varnock {

namespace {

// Calls a reentrant database lookup with a buffer that grows until the entry fits (to 1 MiB); the
// lookup's own result.
template <typename Entry, typename Lookup>
int lookup_growing(Lookup lookup, std::string& buffer, Entry& entry, Entry*& found) {
  for (;;) {
    const int r = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (r != ERANGE || buffer.size() >= (1u << 20)) return r;
    buffer.resize(buffer.size() * 2);
  }
}

// Reads a database entry.
template <typename Entry, typename Lookup>
std::optional<Entry> read_entry(Lookup lookup, std::string& buffer) {
  buffer.resize(4096);
  Entry entry{};
  Entry* found = nullptr;
  if (lookup_growing(lookup, buffer, entry, found) != 0 || !found) return std::nullopt;
  return entry;
}

// Walks a database cursor to its end; false when the list could not be read to its end, which
// proves nothing about who shares a group.
template <typename Entry, typename Cursor, typename Visit>
bool walk_entries(const Cursor& next, Visit visit) {
  std::string buffer(16384, '\0');
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int r = lookup_growing(next, buffer, entry, found);
    if (r != 0 || !found) return r == ENOENT;
    visit(*found);
  }
}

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
  std::lock_guard<std::mutex> hold(cursor);
  ::setpwent();
  ::setgrent();
  trust.private_group = private_group_from_lists(user, members, ::getpwent_r, ::getgrent_r);
  ::endgrent();
  ::endpwent();
  return trust;
}

std::string group_name(gid_t gid) {
  std::string buffer;
  auto group = read_entry<struct group>(
      [&](struct group* e, char* b, std::size_t n, struct group** f) { return ::getgrgid_r(gid, e, b, n, f); }, buffer);
  return group ? std::string(group->gr_name) : std::to_string(gid);
}

}  // namespace

namespace {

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
  if (!cache.trust) cache.trust = cache.reader ? cache.reader() : read_path_trust();
  return *cache.trust;
}

void refresh_path_trust() {
  TrustCache& cache = trust_cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.trust = cache.reader ? cache.reader() : read_path_trust();
}

void set_path_trust_reader(std::function<PathTrust()> reader) {
  TrustCache& cache = trust_cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.reader = std::move(reader);
}

std::optional<gid_t> private_group_of(const Account& user, const std::vector<std::string>& members,
                                      const std::vector<Account>& accounts) {
  for (const std::string& m : members)
    if (m != user.name) return std::nullopt;
  for (const Account& a : accounts)
    if (a.gid == user.gid && a.uid != user.uid) return std::nullopt;
  return user.gid;
}

std::optional<gid_t> private_group_from_lists(const Account& user, std::vector<std::string> members,
                                              const AccountCursor& accounts, const GroupCursor& groups) {
  std::vector<Account> sharing;
  const bool all_accounts = walk_entries<struct passwd>(accounts, [&](const struct passwd& e) {
    if (e.pw_gid == user.gid) sharing.push_back({e.pw_name, e.pw_uid, e.pw_gid});
  });
  // A group may be written on more than one line, each with members of its own; a lookup by number
  // gives only the first, and every member of every line is in the group.
  const bool all_groups = walk_entries<struct group>(groups, [&](const struct group& e) {
    if (e.gr_gid != user.gid) return;
    for (char** m = e.gr_mem; m && *m; ++m) members.emplace_back(*m);
  });
  if (!all_accounts || !all_groups) return std::nullopt;
  return private_group_of(user, members, sharing);
}

std::optional<UnsafePath> find_unsafe_path(const std::filesystem::path& path, const PathTrust& trust,
                                           StickyFolders sticky) {
  if (!path.is_absolute()) return UnsafePath{path, "is not an absolute path"};
  std::filesystem::path current = path;
  while (true) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0)
      return UnsafePath{current, std::string("cannot be examined (") + std::strerror(errno) + ")"};
    if (S_ISLNK(st.st_mode)) return UnsafePath{current, "is a symbolic link"};
    // Another user who can change an item or a folder on its path can swap what it names.
    if (st.st_uid != trust.user && st.st_uid != 0)
      return UnsafePath{current, "belongs to another user (uid " + std::to_string(st.st_uid) + ")"};
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (!sticky_folder || sticky == StickyFolders::are_open_to_others) {
      // A sticky folder keeps what is in it, but once an item is gone, anyone who may write the
      // folder may make it again.
      const std::string again = sticky_folder ? ", who may make what is gone from it again" : "";
      if (st.st_mode & S_IWOTH) return UnsafePath{current, "is writable by every user" + again};
      if ((st.st_mode & S_IWGRP) && st.st_gid != trust.private_group)
        return UnsafePath{current, "is writable by the group " + group_name(st.st_gid) +
                                       ", which is not the user's own private group" + again};
    }
    std::filesystem::path parent = current.parent_path();
    if (parent == current || parent.empty()) return std::nullopt;
    current = parent;
  }
}

}  // namespace varnock
