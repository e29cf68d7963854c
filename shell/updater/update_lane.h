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

#include "base/path_trust.h"
#include "base/result.h"
#include "updater/update_error.h"

namespace varnock::updater {

inline constexpr const char* kUpdateIdentifier = "app.zabrio.varnock.engine";
// The running program's version, compared with every offer (held by one source, as the build's
// other settings are).
extern const char* const kRunningVersion;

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

// The same lane as a build with other hosts and another key would carry it (the release tooling
// checks a site against the build it made).
UpdateLane lane_with_hosts(const UpdateLane& lane, std::string_view functions_host, std::string_view downloads_host,
                           std::string_view public_key);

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

// The safe-path rule lives in base, shared with the return scheme; the updater's names stay.
using ::varnock::Account;
using ::varnock::AccountCursor;
using ::varnock::find_unsafe_path;
using ::varnock::GroupCursor;
using ::varnock::PathTrust;
using ::varnock::private_group_from_lists;
using ::varnock::private_group_of;
using ::varnock::process_path_trust;
using ::varnock::refresh_path_trust;
using ::varnock::set_path_trust_reader;
using ::varnock::UnsafePath;

bool has_no_reparse_points(const std::filesystem::path& path);

// The "Updater" folder inside the lane's application folder inside `base` (the user's local
// application data folder), each level made where missing (0700); Io when `base` is not absolute, or
// a level cannot be examined or made, is a link, or is not a folder. `why`, when given, receives the
// folder refused and the reason.
Result<std::filesystem::path, UpdateError> ensure_updater_dir(const std::filesystem::path& base,
                                                              const UpdateLane& lane, std::string* why = nullptr);

}  // namespace varnock::updater
