/*
 * Builds the three compiled-in release lanes and picks one by identifier, system and processor. It
 * also derives the catalog and download addresses from the host names and decodes and checks the
 * lane's Ed25519 key. The remaining helpers read the wall clock, find the user's local data
 * folder, and make and vet the updater folder one level at a time. The lanes are function-local
 * statics, built once on the first call to select_update_lane. Callers pass the result of
 * local_app_data_folder as the base of ensure_updater_dir.
 */
#include "updater/update_lane.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/private_folder.h"
#include "update_settings.h"

namespace varnock::updater {

constinit const char* const kRunningVersion = build_settings::kVersion;


namespace {

// Hosts are inserted verbatim. For os "linux" and arch "x86_64" the address ends in
// "/engine-ui/linux/x86_64/catalog.json".
std::string catalog_url(std::string_view functions_host, std::string_view os, std::string_view arch) {
  return "https://" + std::string(functions_host) + "/functions/v1/varnock-desktop-feed/production/engine-ui/" +
         std::string(os) + "/" + std::string(arch) + "/catalog.json";
}

UpdateLane make_lane(const char* os, const char* arch, const char* app_name, const char* exe_name) {
  return UpdateLane{
      kUpdateIdentifier,
      "production",
      os,
      arch,
      catalog_url(build_settings::kUpdateFunctionsHost, os, arch),
      std::string("https://") + build_settings::kUpdateDownloadsHost,
      build_settings::kUpdatePublicKey,
      app_name,
      exe_name,
  };
}

}  // namespace

// Every other field is copied. The catalog address is rebuilt from the lane's own os and arch, so
// only the two hosts and the key differ from the input lane.
UpdateLane lane_with_hosts(const UpdateLane& lane, std::string_view functions_host, std::string_view downloads_host,
                           std::string_view public_key) {
  UpdateLane out = lane;
  out.catalog_url = catalog_url(functions_host, lane.os, lane.arch);
  out.downloads_url = "https://" + std::string(downloads_host);
  out.public_key = public_key;
  return out;
}

const UpdateLane* select_update_lane(const std::string& identifier, const std::string& os,
                                     const std::string& arch) {
  // Initialized once on the first call, which the language makes safe across threads. The returned
  // pointers stay valid for the life of the program.
  static const UpdateLane windows = make_lane("windows", "x86_64", "Varnock", "varnock.exe");
  // Selected by the kernel's processor name, but releases name the architecture "arm64".
  static const UpdateLane macos = make_lane("macos", "arm64", "Varnock.app", "varnock");
  static const UpdateLane linux_lane = make_lane("linux", "x86_64", "Varnock", "varnock");
  // The identifier is checked first, so any other identifier yields nullptr whatever the system
  // and processor are.
  if (identifier != kUpdateIdentifier) return nullptr;
  if (os == "windows" && arch == "x86_64") return &windows;
  if (os == "macos" && arch == "aarch64") return &macos;
  if (os == "linux" && arch == "x86_64") return &linux_lane;
  return nullptr;
}

const UpdateLane* build_update_lane() { return select_update_lane(kUpdateIdentifier, kBuildOs, kBuildArch); }

std::optional<std::filesystem::path> local_app_data_folder() {
  // Taken as it stands, without the absolute-path check the XDG value gets below.
  if (const char* v = std::getenv("LOCALAPPDATA")) return std::filesystem::path(v);
  // The XDG base directory rules: a relative value is invalid and is ignored.
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::filesystem::path(data);
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, so there is no fallback to a relative ".local/share".
  if (home && home[0] != '\0') return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

std::array<std::uint8_t, 32> load_update_verifying_key(const UpdateLane& lane) {
  std::optional<Bytes> bytes = base64_decode(lane.public_key);
  // A failed decode and a wrong length raise the same fault. 44 base64 characters decode to
  // exactly 32 bytes.
  if (!bytes || bytes->size() != 32) throw UpdateKeyFault("compiled-in key is 32 bytes");
  Ed25519PublicKey key{};
  // The size check above makes this copy fill the key exactly.
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!ed25519_is_curve_point(key)) throw UpdateKeyFault("compiled-in key is a valid Ed25519 point");
  return key;
}

std::uint64_t unix_time_now() {
  struct timespec ts {};
  // A failing clock and a clock set before 1970 both give 0, so callers cannot tell them apart.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

bool has_no_reparse_points(const std::filesystem::path& path) { return !find_unsafe_path(path); }

Result<std::filesystem::path, UpdateError> ensure_updater_dir(const std::filesystem::path& base,
                                                              const UpdateLane& lane, std::string* why) {
  // The reason is written to `why` only when it is given. Every refusal answers the same Io error.
  auto refuse = [&](const std::filesystem::path& item, const std::string& reason) {
    if (why) *why = item.string() + " " + reason;
    return fail(UpdateError::io());
  };
  // The base is vetted before anything is created beneath it.
  if (auto unsafe = find_unsafe_path(base)) return refuse(unsafe->item, unsafe->reason);
  std::filesystem::path dir = base;
  // Two levels are visited in order. For a base "/home/u/.local/share" the result is
  // "/home/u/.local/share/app.zabrio.varnock.engine/Updater".
  for (const std::string& level : {lane.identifier, std::string("Updater")}) {
    dir /= level;
    struct stat st {};
    // Any stat failure, not only a missing entry, leads to an attempt to create the level. The
    // creation error text goes into the reason.
    if (::stat(dir.c_str(), &st) != 0) {
      if (auto ec = make_private_folder(dir)) return refuse(dir, "cannot be made (" + ec.message() + ")");
    }
    // Checked after creation too, so a level found or just made is vetted before the next is added
    // beneath it.
    if (auto unsafe = find_unsafe_path(dir)) return refuse(unsafe->item, unsafe->reason);
    // Stat runs again because the first call may have failed before creation. Here it also rejects
    // anything that is not a directory.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(dir, "is not a folder");
  }
  return dir;
}

}  // namespace varnock::updater
