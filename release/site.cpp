/*
 * Maps a lane's https addresses onto a local site folder with one subfolder per host, writes files
 * into it whole, and judges what it holds. Paths come from site_path_of. publish_file makes and
 * vets the folders on the way, then writes through a per-process temporary file in the shared
 * staging folder and renames it over the target. find_temporary_files and find_leftovers report
 * that staging folder, older temporary names beside targets, and records or first-download files
 * out of step with the catalog. check_site reads the catalog, runs check_release at the catalog's
 * issue time and then at `now`, and requires the first-download text and archive to match the
 * verified offer.
 */
#include "release/site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/digest.h"
#include "base/file_read.h"
#include "base/path_trust.h"
#include "base/unique_fd.h"
#include "platform/linux/minizip_reader.h"
#include "release/catalog_writer.h"
#include "release/key_store.h"
#include "platform/zip_reader.h"
#include "updater/download.h"
#include "updater/file_ops.h"
#include "updater/record_json.h"
#include "updater/staging.h"

namespace varnock::release {

namespace {

// Addresses without this prefix map to an empty path in every helper here.
constexpr std::string_view kHttps = "https://";

// Plain ASCII ranges, so the answer does not depend on the locale as std::isalnum's does.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string os_error(int error) { return std::strerror(error); }

// Makes every missing folder from `site` down to `folder`, each 0755; one already there must be a
// folder of the user's alone, not a link.
Result<void, std::string> make_site_folders(const std::filesystem::path& site, const std::filesystem::path& folder) {
  // Lists each level from the site down, site first, so the site itself is made or vetted too:
  // site "/s" and folder "/s/h.test/latest" give /s, /s/h.test and /s/h.test/latest. When folder
  // equals site, lexically_relative yields ".", which is skipped, leaving just the site.
  std::vector<std::filesystem::path> levels{site};
  for (const auto& part : folder.lexically_relative(site)) {
    if (part == ".") continue;
    levels.push_back(levels.back() / part);
  }
  for (const auto& level : levels) {
    // mkdir's mode is narrowed by the umask, so a folder made here is set to 0755 explicitly. One
    // that already existed (EEXIST) is not changed but vetted instead, which refuses a link, a
    // non-folder or a folder another account can change.
    if (::mkdir(level.c_str(), 0755) == 0) {
      if (::chmod(level.c_str(), 0755) != 0) return fail(level.string() + std::string(" cannot be set to 0755 (") + os_error(errno) + ")");
      continue;
    }
    if (errno != EEXIST) return fail(level.string() + std::string(" cannot be made (") + os_error(errno) + ")");
    if (auto why = why_site_folder_is_open(level)) return fail(*why);
  }
  return {};
}

// The folder of the host an https address of the lane names.
std::filesystem::path host_folder_of(const std::filesystem::path& site, std::string_view https_url) {
  if (!https_url.starts_with(kHttps)) return {};
  const std::string_view rest = https_url.substr(kHttps.size());
  return site / std::string(rest.substr(0, rest.find('/')));
}

// ".NAME.PID.next": the temporary name older runs used beside the target.
bool is_temporary_name(const std::string& name) {
  constexpr std::string_view kNext = ".next";
  // The name needs at least eight characters, a leading '.' and the .next suffix before the stem
  // is looked at.
  if (name.size() < 3 + kNext.size() || name[0] != '.' || !std::string_view(name).ends_with(kNext)) return false;
  const std::string_view stem = std::string_view(name).substr(0, name.size() - kNext.size());
  const std::size_t dot = stem.rfind('.');
  // The stem's last dot splits NAME from PID: ".app.zip.4711.next" has stem ".app.zip.4711" and
  // PID "4711", so it matches. ".4711.next" is refused because its only dot is the leading one,
  // and a stem ending in '.' has no PID.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == stem.size()) return false;
  return std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(dot) + 1, stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Turns an updater error into the updater's check name and one maintainer line. `what` ("the
// catalog" or "the archive") names the thing read in the signature and read-failure texts. Offer
// and Archive kinds keep the updater's own finer check name, and every kind not listed becomes
// "io".
CheckFailure failure_of(const updater::UpdateError& e, std::string_view what) {
  using K = updater::UpdateErrorKind;
  switch (e.kind) {
    case K::Envelope: return {"envelope", "the catalog is not a sound signed envelope"};
    // The catalog's own signature is explained by why_catalog_signature_fails; this is the archive's,
    // which the verified offer carries, so nobody changed it after the catalog was signed.
    case K::Signature:
      return {"signature", std::string(what) + std::string(" is the one the offer names by size and SHA-256, but the offer's") +
                               " signature of it does not match it under the key given: the release was sealed with"
                               " another key's signature, or one of other bytes"};
    case K::Offer: return {std::string(e.check), std::string("the offer fails its \"") + std::string(e.check) + "\" check"};
    case K::Expired: return {"expired", "the catalog has expired: run refresh"};
    case K::Size: return {"size", "the archive's size is not the offer's"};
    case K::Digest: return {"sha256", "the archive's SHA-256 is not the offer's"};
    case K::Archive: return {std::string(e.check), std::string("the archive's entries fail staging's \"") + std::string(e.check) + "\" check"};
    default: return {"io", std::string(what) + " cannot be read"};
  }
}

}  // namespace

// Only the part before the first ':' is held to the name rules: at most 253 characters, a letter
// or digit first, and no "..". A ':' must be followed by one to five digits. "h.test:8443" passes,
// while "h.test:" and "-h.test" fail.
bool is_valid_host(std::string_view host) {
  const std::size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (name.empty() || !is_alnum(name[0]) || name.size() > 253) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return is_alnum(c) || c == '.' || c == '-'; })) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = host.substr(colon + 1);
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

updater::UpdateLane release_lane(std::string_view functions_host, std::string_view downloads_host,
                                 std::string_view public_key) {
  // The pointer is dereferenced without a null check, so the build must carry a lane for this
  // identifier on linux/x86_64.
  const updater::UpdateLane* lane = updater::select_update_lane(updater::kUpdateIdentifier, "linux", "x86_64");
  return updater::lane_with_hosts(*lane, functions_host, downloads_host, public_key);
}

std::filesystem::path site_path_of(const std::filesystem::path& site, std::string_view https_url) {
  if (!https_url.starts_with(kHttps)) return {};
  return site / std::filesystem::path(std::string(https_url.substr(kHttps.size())));
}

std::filesystem::path site_catalog_path(const std::filesystem::path& site, const updater::UpdateLane& lane) {
  return site_path_of(site, lane.catalog_url);
}

std::filesystem::path site_archive_path(const std::filesystem::path& site, const updater::Offer& offer) {
  return site_path_of(site, offer.url);
}

std::filesystem::path site_latest_archive_path(const std::filesystem::path& site, const updater::UpdateLane& lane) {
  // The file name carries no version, so the address stays fixed across releases. App name "v" on
  // linux/x86_64 gives <downloads>/latest/v-linux-x86_64.zip, and the text file differs only in
  // its .txt suffix.
  return site_path_of(site, lane.downloads_url + "/latest/" + lane.app_name + "-" + lane.os + "-" + lane.arch + ".zip");
}

std::filesystem::path site_latest_text_path(const std::filesystem::path& site, const updater::UpdateLane& lane) {
  return site_path_of(site, lane.downloads_url + "/latest/" + lane.app_name + "-" + lane.os + "-" + lane.arch + ".txt");
}

std::string latest_text(const updater::Offer& offer) {
  // Three lines in fixed order, each ending in a newline, for example "version 1.2.0", "size 1000"
  // and "sha256 " followed by the hex. read_latest_text parses exactly this layout and check_site
  // compares the file byte for byte with it, so a change here must be matched in both.
  return "version " + offer.version + "\nsize " + std::to_string(offer.size) + "\nsha256 " + offer.sha256 + "\n";
}

std::filesystem::path site_record_path(const std::filesystem::path& site, const std::string& version) {
  // Version "1.2.0" is kept at site/records/1.2.0.json. read_site_records later demands that the
  // file name's stem equal the version inside.
  return site / "records" / (version + ".json");
}

Result<void, std::string> publish_file(const std::filesystem::path& site, const std::filesystem::path& target,
                                       std::string_view bytes) {
  // Every folder down to the target's is made or vetted before the temporary file exists, so a
  // link or a folder another account can change stops the write early.
  if (auto made = make_site_folders(site, target.parent_path()); !made) return made;
  const std::filesystem::path staging = site / kSiteStagingName;
  // The staging folder is asked for 0700 and then vetted whether new or old, so an existing one
  // that is a link or open to another account stops the write.
  if (::mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(staging.string() + std::string(" cannot be made (") + os_error(errno) + ")");
  }
  if (auto why = why_site_folder_is_open(staging)) return fail(*why);
  const std::filesystem::path temporary =
      staging / (target.filename().string() + std::string(".") + std::to_string(::getpid()) + ".next");
  ::unlink(temporary.c_str());
  // The temporary name adds the process id to the target's file name, so "app.zip" becomes
  // "app.zip.4711.next" in the staging folder. Any file already under that name was removed just
  // before.
  Fd fd(updater::create_new_file(temporary, 0644));
  if (fd.get() < 0) return fail(temporary.string() + std::string(" cannot be made (") + os_error(errno) + ")");
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Made 0644 whatever the umask: published files are meant for everyone.
  if (!updater::write_all(fd.get(), data) || ::fchmod(fd.get(), 0644) != 0 || !updater::flush_file(fd.get(), temporary) ||
      !updater::rename_file(temporary, target) || !updater::flush_parent_folder(target)) {
    // errno is saved before the cleanup unlink can overwrite it, so the message names the error of
    // the step that failed.
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(target.string() + std::string(" cannot be written (") + os_error(error) + ")");
  }
  return {};
}

// lstat does not follow a link, so a link at `folder` is reported as not a folder. A missing
// folder is no reason, which lets callers vet folders a later step will make. O_NOFOLLOW on open
// refuses a link swapped in after the lstat, and the trust judgment then works on the opened
// descriptor rather than on the name.
std::optional<std::string> why_site_folder_is_open(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return folder.string() + std::string(" cannot be examined (") + os_error(errno) + ")";
  }
  if (!S_ISDIR(st.st_mode)) return folder.string() + std::string(" is not a folder (") + file_type_text(st.st_mode) + ")";
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return folder.string() + std::string(" cannot be opened (") + os_error(errno) + ")";
  // A sticky folder others may write is no better here: another account may add a file to it.
  auto why = why_others_can_change(fd.get(), process_path_trust(), StickyFolders::are_open_to_others);
  if (!why) return std::nullopt;
  // The reason is followed by what private_folder_mend suggests for this folder and reason, so the
  // line gives both the cause and its remedy.
  return folder.string() + " " + *why + ": another account could change what installed copies and first downloads get (" +
         private_folder_mend(fd.get(), folder, *why) + ")";
}

std::optional<std::string> why_site_is_open(const std::filesystem::path& site, const updater::UpdateLane& lane) {
  // Checked in this order, site first, and the first reason found is returned. A host folder is
  // empty when its lane address is not https and is skipped. When both addresses name the same
  // host, its folder is checked twice.
  const std::filesystem::path folders[] = {site,
                                           host_folder_of(site, lane.catalog_url),
                                           host_folder_of(site, lane.downloads_url),
                                           site_latest_archive_path(site, lane).parent_path(),
                                           site / "records",
                                           site / kSiteStagingName};
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    if (auto why = why_site_folder_is_open(folder)) return why;
  }
  return std::nullopt;
}

// A missing records folder gives an empty result with folder_exists false. lstat means a link
// there is refused as not a folder.
Result<SiteRecords, std::string> read_site_records(const std::filesystem::path& site) {
  SiteRecords out;
  const std::filesystem::path folder = site / "records";
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return fail(std::string("the records folder ") + folder.string() + " cannot be examined (" + os_error(errno) + ")");
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(std::string("the records folder ") + folder.string() + std::string(" is not a folder (") + file_type_text(st.st_mode) + ")");
  }
  out.folder_exists = true;
  std::error_code ec;
  std::vector<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Only names longer than five characters, not hidden, and ending in .json or .json.undone
    // count; every other file in the folder is ignored rather than refused.
    if (name.size() > 5 && name[0] != '.' && (name.ends_with(".json") || name.ends_with(".json.undone"))) names.push_back(entry.path());
  }
  // With the error-code constructor, a folder that cannot be opened for listing yields no entries
  // and is reported here.
  if (ec) return fail(std::string("the records folder ") + folder.string() + " cannot be read (" + ec.message() + ")");
  // Sorted as paths, so the order is lexical, not by version: 1.10.0.json comes before 1.9.0.json.
  std::sort(names.begin(), names.end());
  for (const auto& path : names) {
    const std::string not_a_record = path.string() + " is not a release record";
    // Each record is read up to 4096 bytes. One unreadable or malformed file fails the whole read
    // rather than being skipped.
    auto text = read_regular_file(path, 4096);
    if (!text) return fail(path.string() + std::string(" ") + text.error().what);
    auto tree = updater::parse_record_json(*text);
    if (!tree || tree->kind != updater::JsonNode::Kind::Object) return fail(not_a_record);
    SiteRecord record;
    record.path = path;
    record.undone = path.extension() == ".undone";
    bool has_sequence = false;
    // Unknown members are ignored, and a member of the wrong JSON kind is treated as absent. If a
    // name repeats, the last value of the right kind wins.
    for (const auto& [name, value] : tree->members) {
      if (name == "version" && value.kind == updater::JsonNode::Kind::String) record.version = value.text;
      if (name == "sha256" && value.kind == updater::JsonNode::Kind::String) record.sha256 = value.text;
      if (name == "sequence" && value.kind == updater::JsonNode::Kind::Unsigned) {
        record.sequence = value.number;
        has_sequence = true;
      }
    }
    // For "1.2.0.json.undone" two stems strip back to "1.2.0", and for "1.2.0.json" one does. The
    // version inside must equal that name and parse as a version, and a sequence must be present
    // as an unsigned number, or the file is not a record.
    if (!has_sequence || !updater::parse_version(record.version) || (record.undone ? path.stem().stem() : path.stem()) != record.version) {
      return fail(not_a_record);
    }
    out.records.push_back(std::move(record));
  }
  return out;
}

std::optional<LatestText> read_latest_text(const std::filesystem::path& site, const updater::UpdateLane& lane) {
  std::string text;
  // Anything but a successful read of at most 4096 bytes counts as no text.
  if (updater::read_small_file(site_latest_text_path(site, lane), 4096, text) != updater::ReadOutcome::Read) return std::nullopt;
  LatestText latest;
  std::size_t at = 0;
  // Each call takes the next line from `at`, which must begin with `label` and end in a newline.
  // The labels are asked in the order latest_text writes them, and anything after the third line
  // is ignored.
  auto line = [&](std::string_view label) -> std::optional<std::string> {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos || text.compare(at, label.size(), label) != 0) return std::nullopt;
    std::string value = text.substr(at + label.size(), end - at - label.size());
    at = end + 1;
    return value;
  };
  auto version = line("version ");
  auto size = line("size ");
  auto sha256 = line("sha256 ");
  // At most 19 digits keeps std::stoull in range: the largest such value, 9999999999999999999, is
  // below 2^64 - 1 = 18446744073709551615. The version and sha256 texts are taken as they are.
  if (!version || !size || !sha256 || size->empty() || size->size() > 19 ||
      !std::all_of(size->begin(), size->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  latest.version = *version;
  latest.size = std::stoull(*size);
  latest.sha256 = *sha256;
  return latest;
}

std::vector<std::filesystem::path> find_temporary_files(const std::filesystem::path& site) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // Every entry of the staging folder is reported whatever its name. A missing or unreadable
  // staging folder just yields fewer paths.
  for (const auto& entry : std::filesystem::directory_iterator(site / kSiteStagingName, ec)) found.push_back(entry.path());
  // Older runs left theirs beside the targets, in the hosts' folders (links are not followed).
  for (const auto& top : std::filesystem::directory_iterator(site, ec)) {
    // Hidden top-level entries, the staging folder among them, are skipped, as are links, so only
    // host folders are walked. Within each folder the walk stops at its first error.
    if (!top.is_directory() || top.is_symlink() || top.path().filename().string().starts_with(".")) continue;
    std::error_code walk;
    for (auto it = std::filesystem::recursive_directory_iterator(top.path(), walk);
         !walk && it != std::filesystem::recursive_directory_iterator(); it.increment(walk)) {
      if (is_temporary_name(it->path().filename().string()) && !it->is_directory()) found.push_back(it->path());
    }
  }
  // Sorted so the report, whose text names only the first path, is the same from run to run.
  std::sort(found.begin(), found.end());
  return found;
}

SiteLeftovers find_leftovers(const std::filesystem::path& site, const updater::UpdateLane& lane,
                             const updater::Offer& catalog, const SiteRecords& records) {
  SiteLeftovers left;
  left.temporary = find_temporary_files(site);
  const auto latest = read_latest_text(site, lane);
  const auto current = updater::parse_version(catalog.version);
  const auto latest_version = latest ? updater::parse_version(latest->version) : std::nullopt;
  // Ahead of the catalog: an older run wrote the first-download address before the catalog. Its bytes
  // are out, so the version is spent, not undone; only a release of it (the same bytes) or of a later
  // version finishes it.
  if (current && latest_version && *current < *latest_version) left.latest_ahead = latest;
  for (const auto& record : records.records) {
    const auto version = updater::parse_version(record.version);
    // Undone records, records at or below the catalog's version, and any where either version
    // fails to parse are not counted.
    if (record.undone || !current || !version || !(*current < *version)) continue;
    if (left.latest_ahead && left.latest_ahead->version == record.version) continue;
    left.unpublished.push_back(record);
  }
  if (left.latest_ahead) return left;
  auto digest = file_sha256_hex(site_latest_archive_path(site, lane), updater::kMaxArchiveBytes);
  // Behind when the text is missing or any field differs from the offer, or when the
  // first-download archive cannot be hashed (read up to kMaxArchiveBytes) or its size or digest
  // differs.
  left.latest_behind = !latest || latest->version != catalog.version || latest->size != catalog.size ||
                       latest->sha256 != catalog.sha256 || !digest || digest->bytes_read != catalog.size ||
                       digest->sha256_hex != catalog.sha256;
  return left;
}

std::string SiteLeftovers::text() const {
  std::string said;
  // Parts are joined with "; " in a fixed order, and an empty string comes back when any() is
  // false.
  auto add = [&](const std::string& part) { said += (said.empty() ? "" : "; ") + part; };
  if (latest_behind) add("the first-download address does not hold the catalog's release");
  if (latest_ahead) {
    add("the first-download address holds " + latest_ahead->version + ", which the catalog never offered: its bytes are out, so only " +
        latest_ahead->version + " with the same bytes or a later version may be released");
  }
  for (const auto& record : unpublished) add(record.path.string() + " names " + record.version + ", whose catalog was never written");
  if (!temporary.empty()) {
    // For temporary files only the count and the first path are shown, with ", ..." when there are
    // more.
    add(std::to_string(temporary.size()) + (temporary.size() == 1 ? " temporary file" : " temporary files") + " of a run that ended early (" +
        temporary.front().string() + (temporary.size() > 1 ? ", ..." : "") + ")");
  }
  return said;
}

Result<std::string, std::string> read_site_catalog(const std::filesystem::path& site, const updater::UpdateLane& lane) {
  const std::filesystem::path path = site_catalog_path(site, lane);
  // One byte more than the updater takes, so that an oversized catalog is judged as the updater would.
  auto text = read_regular_file(path, updater::kMaxCatalogBytes + 1);
  if (text) return std::move(*text);
  // A missing or oversized catalog gets its own wording; any other read failure carries the
  // reader's own text.
  switch (text.error().kind) {
    case FileReadFailure::Kind::Missing: return fail(std::string("there is no catalog at ") + path.string());
    case FileReadFailure::Kind::TooLarge:
      return fail(std::string("the catalog at ") + path.string() + std::string(" is larger than the ") +
                  std::to_string(updater::kMaxCatalogBytes) + " bytes installed copies take");
    default: return fail(std::string("the catalog at ") + path.string() + std::string(" ") + text.error().what);
  }
}

std::optional<std::string> why_site_catalog_is_unreadable(const std::filesystem::path& site, std::string_view functions_host) {
  // Only the catalog's path is needed, so the lane is built with an empty downloads host and key.
  const updater::UpdateLane lane = release_lane(functions_host, "", "");
  struct stat st {};
  // A missing catalog is no reason here. Any other lstat failure falls through to
  // read_site_catalog, which reports it.
  if (::lstat(site_catalog_path(site, lane).c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto text = read_site_catalog(site, lane);
  if (text) return std::nullopt;
  return text.error();
}

std::string why_catalog_signature_fails(std::string_view catalog, const Ed25519PublicKey& key,
                                        const Ed25519KeyPair* signer) {
  // `under` says whether a key pair was given, and it shapes every line below.
  const char* const under = signer != nullptr ? "this key" : "the key given";
  auto envelope = updater::deserialize_envelope(catalog);
  auto payload = envelope ? updater::decode_base64_canonical(envelope->payload) : std::nullopt;
  auto signature = envelope ? updater::decode_signature(envelope->signature) : std::nullopt;
  // When the envelope, payload or signature cannot be decoded, the finer judgments are skipped and
  // the general line is returned.
  if (payload && signature) {
    if (!ed25519_signature_is_well_formed(*signature)) {
      return "the catalog's signature is damaged: no Ed25519 key makes a signature like it";
    }
    const std::vector<std::uint8_t> message = updater::catalog_signed_message(*payload);
    // A signature that does verify is reported as such, telling the caller its failure lies
    // elsewhere.
    if (ed25519_verify(key, *signature, message)) return std::string("the catalog's signature matches under ") + under;
    if (signer != nullptr) {
      // Signing is deterministic: the key's own signature of this payload, next to the one stored.
      const Ed25519Signature own = ed25519_sign(*signer, message);
      std::size_t changed = 0;
      // Counts differing bytes, not bits, over the 64-byte signature. Three bytes altered after
      // signing give "with 3 bytes changed", while more than eight changed bytes are read as
      // another signer or another payload.
      for (std::size_t i = 0; i < own.size(); ++i) changed += own[i] != (*signature)[i];
      // Another key's signature, or one of other bytes, differs from it in about every byte.
      if (changed <= 8) {
        return std::string("the catalog's signature is this key's signature of its payload with ") + std::to_string(changed) +
               (changed == 1 ? " byte" : " bytes") + " changed: the signature was damaged after signing";
      }
      return "the catalog's signature does not match its payload under this key: the payload was changed after "
             "signing, or another key signed it";
    }
  }
  return std::string("the catalog's signature does not match its payload under ") + under +
         ": the payload or the signature was changed after signing, or another key signed it";
}

Result<updater::Offer, CheckFailure> check_release(std::string_view catalog, const std::filesystem::path& site,
                                                   const updater::UpdateLane& lane, std::uint64_t now) {
  // A signature failure is explained with the lane's verifying key alone, with no key pair, so the
  // "this key's signature with bytes changed" case cannot arise here.
  auto offer = updater::verify_signed_catalog(catalog, lane, now);
  if (!offer && offer.error().kind == updater::UpdateErrorKind::Signature) {
    return fail(CheckFailure{"signature", why_catalog_signature_fails(catalog, updater::load_update_verifying_key(lane))});
  }
  if (!offer) return fail(failure_of(offer.error(), "the catalog"));

  const std::filesystem::path archive = site_archive_path(site, *offer);
  struct stat st {};
  // Any lstat failure, not only a missing file, is reported as no archive.
  if (::lstat(archive.c_str(), &st) != 0) return fail(CheckFailure{"archive", std::string("there is no archive at ") + archive.string()});
  // Named for what it is; the readers below refuse anything but a regular file again, without waiting.
  if (!S_ISREG(st.st_mode)) {
    return fail(CheckFailure{"archive", std::string("the archive at ") + archive.string() + std::string(" is not a file (") +
                                            file_type_text(st.st_mode) + ")"});
  }
  // Failures here are worded for "the archive", which keeps them apart from the catalog's.
  if (auto proven = updater::verify_downloaded_archive(archive, *offer, lane); !proven) {
    return fail(failure_of(proven.error(), "the archive"));
  }

  // A reader set earlier, by a caller or a previous check, is kept; one is installed only when
  // none is set.
  if (!platform::zip_reader()) platform::set_zip_reader(platform::make_minizip_reader());
  std::string pattern = (std::filesystem::temp_directory_path() / "varnock-release-check.XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so `scratch` points into `pattern`, which must outlive
  // its use.
  const char* scratch = ::mkdtemp(pattern.data());
  if (scratch == nullptr) return fail(CheckFailure{"io", "no temporary folder to unpack the archive into"});
  auto staged = updater::verify_update_archive(archive, *offer, lane, std::filesystem::path(scratch) / "unpack");
  std::error_code ignored;
  // The scratch folder is removed before the result is looked at, so passing and failing checks
  // both leave nothing behind; removal errors are ignored.
  std::filesystem::remove_all(scratch, ignored);
  if (!staged) return fail(failure_of(staged.error(), "the archive"));
  return std::move(*offer);
}

Result<updater::Offer, CheckFailure> check_site(const std::filesystem::path& site, const updater::UpdateLane& lane,
                                                std::uint64_t now) {
  auto catalog = read_site_catalog(site, lane);
  // Any failure to read the catalog is reported under the check name "catalog".
  if (!catalog) return fail(CheckFailure{"catalog", catalog.error()});
  // At its time of issue first: a fault of the release itself is named before "expired" hides it.
  if (auto unverified = read_catalog_offer(*catalog); unverified && unverified->issued_at != now) {
    // With a catalog issued at time T and checked long after, a bad archive digest is reported as
    // sha256 by the run at T, instead of the run at now stopping at "expired". When issued_at
    // equals now, or the offer cannot be read unverified, only the run at now is made.
    if (auto checked = check_release(*catalog, site, lane, unverified->issued_at); !checked) return checked;
  }
  auto checked = check_release(*catalog, site, lane, now);
  if (!checked) return checked;

  const std::filesystem::path text_path = site_latest_text_path(site, lane);
  const std::filesystem::path archive_path = site_latest_archive_path(site, lane);
  std::string text;
  if (updater::read_small_file(text_path, 4096, text) != updater::ReadOutcome::Read) {
    return fail(CheckFailure{"latest", std::string("there is no first-download text at ") + text_path.string()});
  }
  // The text must match byte for byte what latest_text writes for the verified offer, so even a
  // missing final newline fails.
  if (text != latest_text(*checked)) {
    return fail(CheckFailure{"latest", text_path.string() + std::string(" does not describe the catalog's release ") + checked->version});
  }
  auto digest = file_sha256_hex(archive_path, updater::kMaxArchiveBytes);
  if (!digest) return fail(CheckFailure{"latest", std::string("there is no first-download archive at ") + archive_path.string()});
  // The first-download archive is judged by size and SHA-256 only.
  if (digest->bytes_read != checked->size || digest->sha256_hex != checked->sha256) {
    return fail(CheckFailure{"latest", archive_path.string() + std::string(" is not the catalog's archive of ") + checked->version});
  }
  return checked;
}

}  // namespace varnock::release
