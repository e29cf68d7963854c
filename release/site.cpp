#include "release/site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/digest.h"
#include "base/file_read.h"
#include "base/unique_fd.h"
#include "platform/linux/minizip_reader.h"
#include "release/catalog_writer.h"
#include "platform/zip_reader.h"
#include "updater/download.h"
#include "updater/file_ops.h"
#include "updater/staging.h"

namespace varnock::release {

namespace {

constexpr std::string_view kHttps = "https://";

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string os_error(int error) { return std::strerror(error); }

// Makes every missing folder from `site` down to `folder`, each 0755; one already there must be a
// folder, not a link.
Result<void, std::string> make_site_folders(const std::filesystem::path& site, const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> levels{site};
  for (const auto& part : folder.lexically_relative(site)) {
    if (part == ".") continue;
    levels.push_back(levels.back() / part);
  }
  for (const auto& level : levels) {
    if (::mkdir(level.c_str(), 0755) == 0) {
      if (::chmod(level.c_str(), 0755) != 0) return fail(level.string() + std::string(" cannot be set to 0755 (") + os_error(errno) + ")");
      continue;
    }
    if (errno != EEXIST) return fail(level.string() + std::string(" cannot be made (") + os_error(errno) + ")");
    struct stat st {};
    if (::lstat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(level.string() + " is not a folder");
  }
  return {};
}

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
  return site_path_of(site, lane.downloads_url + "/latest/" + lane.app_name + "-" + lane.os + "-" + lane.arch + ".zip");
}

std::filesystem::path site_latest_text_path(const std::filesystem::path& site, const updater::UpdateLane& lane) {
  return site_path_of(site, lane.downloads_url + "/latest/" + lane.app_name + "-" + lane.os + "-" + lane.arch + ".txt");
}

std::string latest_text(const updater::Offer& offer) {
  return "version " + offer.version + "\nsize " + std::to_string(offer.size) + "\nsha256 " + offer.sha256 + "\n";
}

std::filesystem::path site_record_path(const std::filesystem::path& site, const std::string& version) {
  return site / "records" / (version + ".json");
}

Result<void, std::string> publish_file(const std::filesystem::path& site, const std::filesystem::path& target,
                                       std::string_view bytes) {
  if (auto made = make_site_folders(site, target.parent_path()); !made) return made;
  const std::filesystem::path temporary =
      target.parent_path() / (std::string(".") + target.filename().string() + std::string(".") + std::to_string(::getpid()) + ".next");
  ::unlink(temporary.c_str());
  Fd fd(updater::create_new_file(temporary, 0644));
  if (fd.get() < 0) return fail(temporary.string() + std::string(" cannot be made (") + os_error(errno) + ")");
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (!updater::write_all(fd.get(), data) || !updater::flush_file(fd.get(), temporary) ||
      !updater::rename_file(temporary, target) || !updater::flush_parent_folder(target)) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(target.string() + std::string(" cannot be written (") + os_error(error) + ")");
  }
  return {};
}

Result<std::string, std::string> read_site_catalog(const std::filesystem::path& site, const updater::UpdateLane& lane) {
  const std::filesystem::path path = site_catalog_path(site, lane);
  // One byte more than the updater takes, so that an oversized catalog is judged as the updater would.
  auto text = read_regular_file(path, updater::kMaxCatalogBytes + 1);
  if (text) return std::move(*text);
  switch (text.error().kind) {
    case FileReadFailure::Kind::Missing: return fail(std::string("there is no catalog at ") + path.string());
    case FileReadFailure::Kind::TooLarge:
      return fail(std::string("the catalog at ") + path.string() + std::string(" is larger than the ") +
                  std::to_string(updater::kMaxCatalogBytes) + " bytes installed copies take");
    default: return fail(std::string("the catalog at ") + path.string() + std::string(" ") + text.error().what);
  }
}

std::optional<std::string> why_site_catalog_is_unreadable(const std::filesystem::path& site, std::string_view functions_host) {
  const updater::UpdateLane lane = release_lane(functions_host, "", "");
  struct stat st {};
  if (::lstat(site_catalog_path(site, lane).c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto text = read_site_catalog(site, lane);
  if (text) return std::nullopt;
  return text.error();
}

std::string why_catalog_signature_fails(std::string_view catalog, const Ed25519PublicKey& key,
                                        const Ed25519KeyPair* signer) {
  const char* const under = signer != nullptr ? "this key" : "the key given";
  auto envelope = updater::deserialize_envelope(catalog);
  auto payload = envelope ? updater::decode_base64_canonical(envelope->payload) : std::nullopt;
  auto signature = envelope ? updater::decode_signature(envelope->signature) : std::nullopt;
  if (payload && signature) {
    if (!ed25519_signature_is_well_formed(*signature)) {
      return "the catalog's signature is damaged: no Ed25519 key makes a signature like it";
    }
    const std::vector<std::uint8_t> message = updater::catalog_signed_message(*payload);
    if (ed25519_verify(key, *signature, message)) return std::string("the catalog's signature matches under ") + under;
    if (signer != nullptr) {
      // Signing is deterministic: the key's own signature of this payload, next to the one stored.
      const Ed25519Signature own = ed25519_sign(*signer, message);
      std::size_t changed = 0;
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
  auto offer = updater::verify_signed_catalog(catalog, lane, now);
  if (!offer && offer.error().kind == updater::UpdateErrorKind::Signature) {
    return fail(CheckFailure{"signature", why_catalog_signature_fails(catalog, updater::load_update_verifying_key(lane))});
  }
  if (!offer) return fail(failure_of(offer.error(), "the catalog"));

  const std::filesystem::path archive = site_archive_path(site, *offer);
  struct stat st {};
  if (::lstat(archive.c_str(), &st) != 0) return fail(CheckFailure{"archive", std::string("there is no archive at ") + archive.string()});
  // Named for what it is; the readers below refuse anything but a regular file again, without waiting.
  if (!S_ISREG(st.st_mode)) {
    return fail(CheckFailure{"archive", std::string("the archive at ") + archive.string() + std::string(" is not a file (") +
                                            file_type_text(st.st_mode) + ")"});
  }
  if (auto proven = updater::verify_downloaded_archive(archive, *offer, lane); !proven) {
    return fail(failure_of(proven.error(), "the archive"));
  }

  if (!platform::zip_reader()) platform::set_zip_reader(platform::make_minizip_reader());
  std::string pattern = (std::filesystem::temp_directory_path() / "varnock-release-check.XXXXXX").string();
  const char* scratch = ::mkdtemp(pattern.data());
  if (scratch == nullptr) return fail(CheckFailure{"io", "no temporary folder to unpack the archive into"});
  auto staged = updater::verify_update_archive(archive, *offer, lane, std::filesystem::path(scratch) / "unpack");
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  if (!staged) return fail(failure_of(staged.error(), "the archive"));
  return std::move(*offer);
}

Result<updater::Offer, CheckFailure> check_site(const std::filesystem::path& site, const updater::UpdateLane& lane,
                                                std::uint64_t now) {
  auto catalog = read_site_catalog(site, lane);
  if (!catalog) return fail(CheckFailure{"catalog", catalog.error()});
  // At its time of issue first: a fault of the release itself is named before "expired" hides it.
  if (auto unverified = read_catalog_offer(*catalog); unverified && unverified->issued_at != now) {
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
  if (text != latest_text(*checked)) {
    return fail(CheckFailure{"latest", text_path.string() + std::string(" does not describe the catalog's release ") + checked->version});
  }
  auto digest = file_sha256_hex(archive_path, updater::kMaxArchiveBytes);
  if (!digest) return fail(CheckFailure{"latest", std::string("there is no first-download archive at ") + archive_path.string()});
  if (digest->bytes_read != checked->size || digest->sha256_hex != checked->sha256) {
    return fail(CheckFailure{"latest", archive_path.string() + std::string(" is not the catalog's archive of ") + checked->version});
  }
  return checked;
}

}  // namespace varnock::release
