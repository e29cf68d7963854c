#pragma once
// Test-only release tooling: from the test signing key's seed it builds release archives, offers
// and signed catalogs, and the ways each can be broken.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ed25519.h"
#include "updater/catalog.h"
#include "updater/update_lane.h"

namespace varnock::testing {

inline constexpr std::string_view kTestSigningSeed = "varnock-test-signing-key-seed-01";
inline constexpr const char* kTestPublicKey = "GJFIomh5lKFeXZOcMg9uz3rRgMnNSsA6UG+wmkqcMCQ=";

Ed25519KeyPair test_key_pair();
// A key pair that is not the lane's.
Ed25519KeyPair other_key_pair();

// A lane (the Windows one unless named) with the test key, whatever key this build was configured with.
updater::UpdateLane test_lane(const char* os = "windows", const char* arch = "x86_64");

struct ArchiveEntry {
  std::string name{};  // as stored; a trailing "/" makes a folder entry
  std::string data{};
  // Unix mode recorded in the entry; none records no Unix mode at all.
  std::optional<std::uint32_t> unix_mode = std::nullopt;
  bool default_mode = true;  // 0100644 for files, 040755 for folders, when unix_mode is unset
  bool corrupt = false;      // store uncompressed and damage one byte, so the CRC-32 no longer matches
  // Rewrites the stored name afterwards (same length), e.g. to repeat a name the writer refuses.
  std::optional<std::string> stored_name = std::nullopt;
  // Rewrites the declared uncompressed size in both headers afterwards (implies storing).
  std::optional<std::uint32_t> declared_size = std::nullopt;
};

// The zip file's bytes.
std::string build_zip(const std::vector<ArchiveEntry>& entries);

// Folder entries for every level and one file entry per file, all below `top`; the files named in
// `executables` are 0755, the rest 0644, as the release command writes them.
std::vector<ArchiveEntry> release_entries(const std::string& top, const std::map<std::string, std::string>& files,
                                          const std::vector<std::string>& executables = {});

// Path -> lower-case hex SHA-256 of the content.
std::map<std::string, std::string> payload_digests(const std::map<std::string, std::string>& files);

std::string archive_signature(const std::string& archive, const Ed25519KeyPair& key);

struct Release {
  std::map<std::string, std::string> files;  // relative path -> content
  std::string archive;                       // zip bytes
  updater::Offer offer;                      // valid for the lane at `now`
};

// A sound release of version 0.1.49, sequence 49, issued a minute before `now`, valid for an hour.
Release make_release(const updater::UpdateLane& lane, std::uint64_t now, const std::string& version = "0.1.49",
                     std::uint64_t sequence = 49);

// Points the offer at these archive bytes: size, digest, signature, archive id and url.
void seal_archive(updater::Offer& offer, const std::string& archive, const updater::UpdateLane& lane,
                  const Ed25519KeyPair& key = test_key_pair());

std::string offer_json(const updater::Offer& offer);        // object form
std::string offer_json_array(const updater::Offer& offer);  // array form

enum class CatalogSigning {
  Proper,          // over the prefix, a line feed and the payload bytes
  WithoutPrefix,   // over the payload bytes alone
  OverBase64Text,  // over the prefix, a line feed and the base64 text of the payload
  OtherKey,        // properly, but with a key that is not the lane's
};

std::string envelope_json(const std::string& payload_base64, const std::string& signature_base64,
                          std::uint32_t schema = 1);
std::string signed_catalog_for_payload(const std::string& payload, CatalogSigning signing = CatalogSigning::Proper);
std::string signed_catalog(const updater::Offer& offer, CatalogSigning signing = CatalogSigning::Proper);

// A signature that an equation-only verifier accepts for any message: the identity point as both
// key and R, and S = 0. Paired with a lane that carries that small-order key.
struct SmallOrderKeyForgery {
  std::string public_key_base64;
  std::string catalog;
};
SmallOrderKeyForgery small_order_key_forgery(const updater::Offer& offer);

// With the real test key: R is the identity (small order) and S = k·a, so that [S]B − [k]A = R
// holds and an equation-only verifier accepts it.
std::string small_order_r_forgery(const updater::Offer& offer);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace varnock::testing
