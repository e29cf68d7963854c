#pragma once
// The maintainer's four steps: make the key, release a version into the site, refresh the site's
// catalog, check a site. Each refusal is one line on the error stream and a non-zero status, and
// comes before anything is written but the site folder and its lock file (and a release's build
// folder).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "base/key_file.h"
#include "base/result.h"

namespace varnock::release {

inline constexpr unsigned kMaxValidDays = 7;
// Within one minor number, the most a release's patch number may go up without --jump-to.
inline constexpr std::uint32_t kMaxPatchStep = 10;

struct KeygenRequest {
  std::filesystem::path key_file;
  int passphrase_fd = -1;  // -1: ask on the terminal, twice
};
int run_keygen(const KeygenRequest& request, std::ostream& out, std::ostream& err,
               const KeyFileCost& cost = default_key_file_cost());

// What the program is built with; the public key, hosts and version must be what it then carries.
struct BuildRequest {
  std::filesystem::path source;     // the exported commit (never the checkout itself)
  std::filesystem::path build_dir;  // the build of it, inside the release's build folder
  std::string public_key;
  std::string functions_host;
  std::string downloads_host;
  std::string version;
  std::string build_number;
};
// The finished (stripped) program and the settings it was compiled with, as its build recorded them.
struct BuiltProgram {
  std::filesystem::path path;
  std::string public_key;
  std::string functions_host;
  std::string downloads_host;
  std::string version;
};
using ProgramBuilder = std::function<Result<BuiltProgram, std::string>(const BuildRequest&)>;
// Configures and builds the Release program (target varnock alone, no tests or benchmarks) and
// strips it into the build folder.
Result<BuiltProgram, std::string> build_release_program(const BuildRequest& request);

// The settings a build folder compiled into the program (its generated settings header).
Result<BuiltProgram, std::string> read_build_settings(const std::filesystem::path& build_dir);

struct ReleaseRequest {
  std::string version;
  std::optional<std::string> jump_to;  // the version again, to release it far above the current one
  std::filesystem::path key_file;
  std::string functions_host;
  std::string downloads_host;
  std::filesystem::path site;
  std::optional<std::string> public_key;  // what the installed copies carry, when given
  std::optional<std::uint64_t> sequence;  // default: the replaced catalog's + 1, else 1
  std::string notes;
  unsigned valid_days = kMaxValidDays;
  std::optional<std::uint64_t> issued_at;  // default: now
  std::filesystem::path source;  // a git checkout with nothing uncommitted: the release names its commit
  std::filesystem::path build_dir;  // the command's own (see build_folder.h), locked while it runs
  int passphrase_fd = -1;
  // A site whose catalog is lost but whose records remain: sign the sequence above the records'.
  bool restore_from_records = false;
};
int run_release(const ReleaseRequest& request, const ProgramBuilder& builder, std::ostream& out, std::ostream& err);

struct RefreshRequest {
  std::filesystem::path key_file;
  std::string functions_host;
  std::filesystem::path site;
  unsigned valid_days = kMaxValidDays;
  std::optional<std::uint64_t> issued_at;
  int passphrase_fd = -1;
};
int run_refresh(const RefreshRequest& request, std::ostream& out, std::ostream& err);

struct CheckRequest {
  std::filesystem::path site;
  std::string public_key;
  std::string functions_host;
  std::string downloads_host;
  std::optional<std::uint64_t> now;
};
int run_check(const CheckRequest& request, std::ostream& out, std::ostream& err);

// The archive's file name for a version of the lane this tree builds.
std::string archive_name_for(const std::string& version);

}  // namespace varnock::release
