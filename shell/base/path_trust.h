#pragma once
// Whether a path is the user's alone: no other account on the machine can change, replace or
// re-create it or a folder above it. The self-updater judges the folders it swaps by it; the return
// scheme, the program it names.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock {

// Whom the program leaves its paths to: the user, and the user's private group. Desktop systems
// give each user a group of their own and umask 002, so the user's folders are writable by that
// group; a group that anyone else is in is another user's way in.
struct PathTrust {
  uid_t user = 0;
  std::optional<gid_t> private_group;  // none when the user's primary group is shared
};
// This process's user, read from the user and group databases at first use and kept.
PathTrust process_path_trust();
// Reads the databases again. The helper, a process of its own, reads them afresh; an update round
// reads them again before it decides what the helper would refuse, so that both decide alike.
void refresh_path_trust();
// Tests: where the trust comes from in place of the databases (none restores them). Like a change
// to the databases, what a process has read stays until it reads again.
void set_path_trust_reader(std::function<PathTrust()> reader);

// The home folder the account database names for `uid` (never HOME), when it names an absolute one.
std::optional<std::filesystem::path> account_home(uid_t uid);
// The account's name, or "uid <number>" when the account database does not name it.
std::string user_name(uid_t uid);
// The group's name, or its number when the group database does not name it.
std::string group_name(gid_t gid);

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
};
// `user`'s primary group when it is private: its member list names nobody but the user, and no
// other account in `accounts` has it as primary group.
std::optional<gid_t> private_group_of(const Account& user, const std::vector<std::string>& members,
                                      const std::vector<Account>& accounts);

// Reads the next entry of the account or group list, as getpwent_r and getgrent_r do (ENOENT at the
// end).
using AccountCursor = std::function<int(struct passwd*, char*, std::size_t, struct passwd**)>;
using GroupCursor = std::function<int(struct group*, char*, std::size_t, struct group**)>;
// `user`'s primary group when it is private, judged from `members` (the group's entry found by its
// number) and the whole account and group lists: every entry with the group's number counts, and a
// list that cannot be read to its end leaves the group shared.
std::optional<gid_t> private_group_from_lists(const Account& user, std::vector<std::string> members,
                                              const AccountCursor& accounts, const GroupCursor& groups);

// File systems that keep no owners or modes (FAT, exFAT, a FUSE mount without permissions), as a
// change of mode there shows (`keeps_modes` in private_folder.h): whatever an item's status says,
// every account that can reach one can read and change what it holds. Once a process noted one,
// every judgement here counts an item on it as open to others, with kNoModesReason.
void note_file_system_without_modes(dev_t device);
bool keeps_no_modes(dev_t device);
inline constexpr const char* kNoModesReason =
    "is on a file system that keeps no owners or modes, where every account that can reach it can read and change it";

// What a folder with the sticky bit that others may write (as /tmp) is worth. While an item in it
// lasts, no other user may remove or rename it, which is enough for a path used at once. A path kept
// for later (a registration that names a program) is not: once the item is gone (a reboot, a
// clean-up), anyone may make it again; nor is a folder where a name someone else makes would be
// followed (a link planted under the name about to be saved).
enum class StickyFolders { keep_their_items, are_open_to_others };

// Why an account other than `trust.user` and root could change the item open at `fd` (for a folder:
// make, remove or rename entries in it), or none. Reads owner, mode, ACL and the sticky bit.
// `fd` may be opened O_PATH; a link is judged by its owner alone (its mode means nothing).
std::optional<std::string> why_others_can_change(int fd, const PathTrust& trust = process_path_trust(),
                                                 StickyFolders sticky = StickyFolders::keep_their_items);
// The same judgement on an item's status and the raw value of its "system.posix_acl_access"
// attribute (none when it has no access list). The access list is applied as the kernel applies it:
// a named user's or group's entry and the owning group's are limited by the mask; the owner's and
// everyone else's are not. A value that is not a valid list is a reason in itself.
std::optional<std::string> why_others_can_change(const struct stat& st, std::optional<std::string_view> access_list,
                                                 const PathTrust& trust,
                                                 StickyFolders sticky = StickyFolders::keep_their_items);

// Why an account other than the owner could read the item open at `fd` (a secret's file): it
// belongs to another user, or its group or everyone may read it, by its mode or its access list
// (a read right in the owning group's entry counts, whatever group that is). None when only the
// owner may.
std::optional<std::string> why_others_can_read(int fd);

// The first item on a path that another user could change or that is a link, and why
// ("is writable by the group staff, which other users are in").
struct UnsafePath {
  std::filesystem::path item;
  std::string reason;
  std::string text() const { return item.string() + " " + reason; }
};

// None when `path` is absolute and neither it nor any folder above it is a symbolic link (the
// reparse points of this system), each of them can be examined, and `why_others_can_change` finds
// no reason for any of them.
std::optional<UnsafePath> find_unsafe_path(const std::filesystem::path& path,
                                           const PathTrust& trust = process_path_trust(),
                                           StickyFolders sticky = StickyFolders::keep_their_items);

}  // namespace varnock
