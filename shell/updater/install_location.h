#pragma once
// Where this copy lives and whether it may replace itself; and the hand-off of an installation to a
// helper copy of the program.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "platform/process.h"
#include "updater/update_error.h"
#include "updater/update_lane.h"

namespace varnock::updater {

inline constexpr const char* kHelperLogFile = "helper.log";
inline constexpr const char* kHelperReadyFile = "helper-ready";
inline constexpr const char* kHelperFlag = "--varnock-update-helper";
inline constexpr const char* kRecoverFlag = "--varnock-update-recover";

// The installation folder, or one of the reasons "path", "profile", "install location", "read-only".
using InstallVerdict = std::variant<std::filesystem::path, std::string>;

// The profile folder: USERPROFILE, else HOME; none when neither is set.
std::optional<std::filesystem::path> profile_folder();
// The user's temporary folder: TMPDIR when absolute, else /tmp.
std::filesystem::path temp_folder();

// Absolute, with no "." or ".." component: the only form the updater compares or trusts.
bool is_normalised_absolute(const std::filesystem::path& path);
// Component-wise prefix test (a path lies inside itself).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

InstallVerdict check_install_location(const std::filesystem::path& program, const UpdateLane& lane,
                                      const std::filesystem::path& updater_dir);

// Whether two paths lie on one file system, so folder renames between them cannot fail for that.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b);
std::string probe_file_name(std::uint32_t pid);
std::string pid_text(std::uint32_t pid);
// 32 lower-case hexadecimal digits of 16 fresh random bytes; none when the random source fails.
std::optional<std::string> random_hex16();

// Appends the hand-off line to "helper.log" and gives the helper's command, not yet started.
Result<platform::ProcessSpec, UpdateError> prepare_helper_command(const std::filesystem::path& helper,
                                                                  const std::filesystem::path& updater_dir);

// A copy of the running program's own bytes in the updater folder, "helper-", `id`, "-", 32 random
// hexadecimal digits, ".exe", runnable by the user alone: the program of a helper or a recovery.
Result<std::filesystem::path, UpdateError> make_helper_copy(const std::filesystem::path& updater_dir,
                                                            std::string_view id);

// Copies this program into the updater folder, writes the journal, starts the copy in helper mode
// and waits until it reports that it has taken over.
Result<void, UpdateError> hand_off_to_update_helper(const std::filesystem::path& app,
                                                    const std::filesystem::path& staged,
                                                    const std::filesystem::path& previous,
                                                    const std::filesystem::path& staging);

}  // namespace varnock::updater
