#pragma once
// The compiled-in release lanes, the updater's clock and key, and the per-user updater folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include "base/result.h"
#include "updater/update_error.h"

namespace varnock::updater {

inline constexpr const char* kUpdateIdentifier = "app.zabrio.varnock.engine";
// The running program's version, compared with every offer.
inline constexpr const char* kRunningVersion = "0.1.48";

struct UpdateLane {
  std::string identifier;     // selection key; the application's folder under the local data folder
  std::string environment;    // must equal the offer's and the manifest's "environment"
  std::string os;             // must equal the offer's and the manifest's "platform"
  std::string arch;           // must equal the offer's and the manifest's "architecture"
  std::string catalog_url;    // where the signed catalog is fetched
  std::string downloads_url;  // "https://" and the downloads host, no path, no trailing slash
  std::string public_key;     // Ed25519 key signing catalogs and archives, 44 characters of base64
  std::string app_name;       // the install folder's name and the archive's top folder
  std::string exe_name;       // the program inside the install folder
};

// The Windows lane for ("windows", "x86_64"), the macOS lane for ("macos", "aarch64") and the Linux
// lane for ("linux", "x86_64"), only for the product identifier; none otherwise. Exact, case-sensitive comparisons.
const UpdateLane* select_update_lane(const std::string& identifier, const std::string& os,
                                     const std::string& arch);

// The system and processor names of this build, as lane selection takes them.
#if defined(__linux__) && defined(__x86_64__)
inline constexpr const char* kBuildOs = "linux";
inline constexpr const char* kBuildArch = "x86_64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr const char* kBuildOs = "linux";
inline constexpr const char* kBuildArch = "aarch64";
#else
inline constexpr const char* kBuildOs = "";
inline constexpr const char* kBuildArch = "";
#endif

// The lane of the system and processor this program was built for; none where there is no lane.
const UpdateLane* build_update_lane();

// The user's local application data folder: LOCALAPPDATA when set, else $XDG_DATA_HOME when
// absolute, else ~/.local/share; none without any of them.
std::optional<std::filesystem::path> local_app_data_folder();

// A lane whose key cannot be loaded is a defect of the build: loading it throws this, which ends
// the calling thread (the update thread catches everything at its root, the helper at its entry).
struct UpdateKeyFault : std::logic_error {
  using std::logic_error::logic_error;
};

// The lane's 32-byte Ed25519 verifying key; throws UpdateKeyFault with "compiled-in key is 32
// bytes" or "compiled-in key is a valid Ed25519 point".
std::array<std::uint8_t, 32> load_update_verifying_key(const UpdateLane& lane);

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before 1970.
std::uint64_t unix_time_now();

// Whom the updater leaves its paths to: the user, and the user's private group. Desktop systems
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

// The first item on a path that another user could change or that is a link, and why
// ("is writable by the group staff, which other users are in").
struct UnsafePath {
  std::filesystem::path item;
  std::string reason;
  std::string text() const { return item.string() + " " + reason; }
};
// None when `path` is absolute and neither it nor any folder above it is a symbolic link (the
// reparse points of this system), each of them can be examined, and none can be changed by another
// user: each is owned by the user or root, and none is writable by others, or by a group other than
// the user's private group, unless it is a folder with the sticky bit.
std::optional<UnsafePath> find_unsafe_path(const std::filesystem::path& path,
                                           const PathTrust& trust = process_path_trust());
bool has_no_reparse_points(const std::filesystem::path& path);

// The "Updater" folder inside the lane's application folder inside `base` (the user's local
// application data folder), each level made where missing (0700); Io when `base` is not absolute, or
// a level cannot be examined or made, is a link, or is not a folder. `why`, when given, receives the
// folder refused and the reason.
Result<std::filesystem::path, UpdateError> ensure_updater_dir(const std::filesystem::path& base,
                                                              const UpdateLane& lane, std::string* why = nullptr);

}  // namespace varnock::updater
