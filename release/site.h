#pragma once
// The site folder: one folder per host, laid out as each host serves it, so that an ordinary static
// file server can serve it as it is. Published files are world-readable on purpose (0644 in 0755
// folders, whatever the umask), written whole (a temporary file renamed into place).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ed25519.h"
#include "base/result.h"
#include "updater/catalog.h"
#include "updater/update_lane.h"

namespace varnock::release {

// A host as the build settings take it: letters, digits, "." and "-" (beginning with a letter or
// digit), optionally ":" and a port.
bool is_valid_host(std::string_view host);

// The lane this tree's build carries (Linux, x86_64) with these hosts and key.
updater::UpdateLane release_lane(std::string_view functions_host, std::string_view downloads_host,
                                 std::string_view public_key);

// The file behind an https address of the lane, below the site: the host's folder, then the path.
std::filesystem::path site_path_of(const std::filesystem::path& site, std::string_view https_url);
std::filesystem::path site_catalog_path(const std::filesystem::path& site, const updater::UpdateLane& lane);
std::filesystem::path site_archive_path(const std::filesystem::path& site, const updater::Offer& offer);

// The first-download address on the downloads host: "latest/" holds the current archive under a
// name without its version, and a short text beside it (its version, size and SHA-256), so that
// organizers have one address that stays.
std::filesystem::path site_latest_archive_path(const std::filesystem::path& site, const updater::UpdateLane& lane);
std::filesystem::path site_latest_text_path(const std::filesystem::path& site, const updater::UpdateLane& lane);
std::string latest_text(const updater::Offer& offer);

// The release records kept beside the site, outside every host's folder (never uploaded).
std::filesystem::path site_record_path(const std::filesystem::path& site, const std::string& version);

// Where a run keeps its temporary files: a folder of the site beside the hosts' folders, so that an
// upload of a host's folder never takes one, and on the site's file system, so that a finished file
// is renamed into place. Only the holder of the site's lock uses it; the next holder empties it.
inline constexpr const char* kSiteStagingName = ".varnock-release.staging";

// Writes `bytes` at `target` (below `site`): missing folders made 0755, the file 0644, through a
// temporary file in the staging folder that is flushed, renamed over the target and its folder
// flushed. A folder on the way that another account could change is refused, as is one that is a link.
Result<void, std::string> publish_file(const std::filesystem::path& site, const std::filesystem::path& target,
                                       std::string_view bytes);

// Why another account could change the folder `folder` (its owner, mode bits or access list, judged
// by the one path-trust rule), with what mends it; none when it is missing or the user's alone. A
// link or anything but a folder under its name is a reason too.
std::optional<std::string> why_site_folder_is_open(const std::filesystem::path& folder);
// The same over the site folder, the hosts' folders, the first-download folder, the records folder
// and the staging folder: the first that fails.
std::optional<std::string> why_site_is_open(const std::filesystem::path& site, const updater::UpdateLane& lane);

// What a release record holds that the site's history needs.
struct SiteRecord {
  std::string version;
  std::uint64_t sequence = 0;
  std::string sha256;
  std::filesystem::path path;
  // Set aside by a later run as "<version>.json.undone" (its catalog was never written): kept for
  // its sequence, which a catalog restored from an old copy may yet have followed.
  bool undone = false;
};
struct SiteRecords {
  bool folder_exists = false;
  std::vector<SiteRecord> records;  // in file name order
};
// The records folder's records ("<version>.json", and "<version>.json.undone"); a file there that is
// not a record is refused by name, as is a records folder that is not a folder.
Result<SiteRecords, std::string> read_site_records(const std::filesystem::path& site);

// The first-download text as the site holds it, none when it is missing or not in its form.
struct LatestText {
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;
};
std::optional<LatestText> read_latest_text(const std::filesystem::path& site, const updater::UpdateLane& lane);

// What a failed or killed run left, judged against the site's catalog (its offer, verified).
struct SiteLeftovers {
  std::vector<std::filesystem::path> temporary;  // temporary files, in the staging folder or (older runs) beside targets
  std::vector<SiteRecord> unpublished;  // records above the catalog's version whose bytes were never out (not undone yet)
  bool latest_behind = false;           // the first-download address does not hold the catalog's archive
  std::optional<LatestText> latest_ahead;  // it holds a later version than the catalog's (spent)
  bool any() const { return !temporary.empty() || !unpublished.empty() || latest_behind || latest_ahead; }
  std::string text() const;  // one line: what is left
};
SiteLeftovers find_leftovers(const std::filesystem::path& site, const updater::UpdateLane& lane,
                             const updater::Offer& catalog, const SiteRecords& records);
// Every temporary file a run left (the staging folder's and older runs' ".NAME.PID.next" beside
// targets), without a catalog to judge the rest by.
std::vector<std::filesystem::path> find_temporary_files(const std::filesystem::path& site);

// The site's catalog text (at most one byte more than the updater takes, so an oversized one shows).
Result<std::string, std::string> read_site_catalog(const std::filesystem::path& site, const updater::UpdateLane& lane);

// Why the site's catalog, where there is one, cannot be read (not a regular file, say), judged
// before anything slow: the passphrase's key derivation takes a second or two, and a FIFO or a
// folder there is to be refused at once. None when it is missing or readable.
std::optional<std::string> why_site_catalog_is_unreadable(const std::filesystem::path& site, std::string_view functions_host);

// Why a catalog's signature does not verify under `key`, in words for the maintainer. Ed25519 cannot
// tell a changed payload from another signer without that signer's key, so the line says which
// it may be; it says exactly when the signature is no signature at all (damaged), or, given the
// key file's pair (`signer`, whose public half is `key`), when it is that key's own signature of
// the payload with a few bytes damaged.
std::string why_catalog_signature_fails(std::string_view catalog, const Ed25519PublicKey& key,
                                        const Ed25519KeyPair* signer = nullptr);

struct CheckFailure {
  std::string check;   // the updater's own name of the failing check ("signature", "expired", "sha256", ...)
  std::string detail;  // one line for the maintainer
};

// Checks a catalog and the archive it names in the site as an installed copy built with this lane
// would at time `now`: the catalog's verification, the archive's size, digest and signature, and
// staging's rules on the archive's entries (unpacked into a temporary folder, removed after).
Result<updater::Offer, CheckFailure> check_release(std::string_view catalog, const std::filesystem::path& site,
                                                   const updater::UpdateLane& lane, std::uint64_t now);
// The same on the site's own catalog, judged at its time of issue (what it is) and at `now` (whether
// an installed copy takes it now); and the first-download address must hold the catalog's archive.
Result<updater::Offer, CheckFailure> check_site(const std::filesystem::path& site, const updater::UpdateLane& lane,
                                                std::uint64_t now);

}  // namespace varnock::release
