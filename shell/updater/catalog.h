#pragma once
// The signed release catalog: its four records, their strict readers, and the verifier that turns
// catalog bytes into one trusted Offer.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/update_error.h"
#include "updater/update_lane.h"

namespace varnock::updater {

// The first line of every signed catalog message; the release tooling signs with the same.
inline constexpr std::string_view kCatalogSigningPrefix = "varnock-update-catalog:v1";
inline constexpr std::size_t kMaxCatalogBytes = 131072;
inline constexpr std::uint64_t kMaxArchiveBytes = 268435456;
inline constexpr std::uint64_t kMaxOfferLifetimeSeconds = 604800;
inline constexpr std::uint64_t kMaxClockSkewSeconds = 300;
inline constexpr std::size_t kMaxNotesBytes = 8192;
inline constexpr std::size_t kMaxManifestEntries = 256;

struct Envelope {
  std::uint32_t schema = 0;
  std::string payload;    // base64 of the Offer's JSON bytes
  std::string signature;  // base64 of the 64-byte catalog signature
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct ArchiveId {
  std::string name;
  std::string sha256;
  friend bool operator==(const ArchiveId&, const ArchiveId&) = default;
};

struct Manifest {
  std::uint32_t schema = 0;
  std::string product;
  std::string environment;
  std::string platform;
  std::string architecture;
  std::string version;
  std::map<std::string, std::string> payload;  // relative path -> SHA-256 hex, byte-wise order
  ArchiveId archive;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct Offer {
  std::uint32_t schema = 0;
  std::string product;
  std::string environment;
  std::string channel;
  std::string platform;
  std::string architecture;
  std::string release_id;
  std::string version;
  std::string build;
  std::uint64_t sequence = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::string ed_signature;
  std::string notes;
  Manifest manifest;
  friend bool operator==(const Offer&, const Offer&) = default;
};

// Strict readers: every member required, unknown or repeated members refused, exact integer
// ranges, UTF-8 strings, the array form in declaration order, one value per text. A refusal carries
// a diagnostic text that nobody shows.
Result<Envelope> deserialize_envelope(std::string_view text);
Result<Offer> deserialize_offer(std::string_view text);

// The writers' side of the same records (the release tooling's): compact object form, members in
// declaration order. The readers above give the same record back.
std::string serialize_envelope(const Envelope& envelope);
std::string serialize_offer(const Offer& offer);

// Canonical padded standard base64 only; an empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> decode_base64_canonical(std::string_view text);
// Canonical base64 of exactly 64 bytes.
std::optional<std::array<std::uint8_t, 64>> decode_signature(std::string_view text);

struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};
// Three decimal parts of 1..9 digits, no leading zeros, nothing else.
std::optional<Version> parse_version(std::string_view text);
// major*1,000,000 + minor*1,000 + patch when minor and patch are below 1,000.
std::optional<std::string> build_number_text(const Version& version);
bool release_id_matches(const std::optional<std::string>& build, std::string_view release_id,
                        const UpdateLane& lane);

bool is_name_char(char c);
bool is_relative_update_path(std::string_view path);
bool check_manifest_entries(const std::map<std::string, std::string>& payload);
bool is_archive_name_char(char c);
bool is_valid_archive_name(std::string_view name);
bool is_lower_hex_digest(std::string_view text);

// The signed message: the prefix, a line feed, then the payload bytes.
std::vector<std::uint8_t> catalog_signed_message(const std::vector<std::uint8_t>& payload);

// Verifies the catalog bytes against the lane at time `now`: Envelope, Signature, Offer with the
// first failing check's name, or Expired. Pure: reads no file, keeps nothing.
Result<Offer, UpdateError> verify_signed_catalog(std::string_view catalog, const UpdateLane& lane,
                                                 std::uint64_t now);
// The same, at the time the catalog was issued: a catalog kept for later (the one staged beside an
// installation) has expired by then, but its signature and records still hold.
Result<Offer, UpdateError> verify_signed_catalog_as_issued(std::string_view catalog, const UpdateLane& lane);

}  // namespace varnock::updater
