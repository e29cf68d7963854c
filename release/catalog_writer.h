#pragma once
// The signed catalog and its Offer as the release tooling writes them, in the shell's own record
// types and record writer, so what is written is what the updater reads.
#include <cstdint>
#include <map>
#include <string>

#include "base/ed25519.h"
#include "updater/catalog.h"
#include "updater/update_lane.h"

namespace varnock::release {

inline constexpr std::uint64_t kSecondsPerDay = 86400;

// Path -> lower-case hex SHA-256 of the content.
std::map<std::string, std::string> payload_digests(const std::map<std::string, std::string>& files);

// "varnock-<environment>-engine-ui-<os>-<build>", as the updater checks it.
std::string release_id_for(const updater::UpdateLane& lane, const std::string& build);

std::string archive_signature(const std::string& archive, const Ed25519KeyPair& key);

// Points the offer at these archive bytes: size, digest, signature, the manifest's archive digest and
// the url (the lane's downloads address, the digest, the archive's name).
void seal_archive(updater::Offer& offer, const std::string& archive, const updater::UpdateLane& lane,
                  const Ed25519KeyPair& key);

struct OfferContents {
  std::string version;  // three numbers; the build number is derived from it
  std::uint64_t sequence = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::string notes;
  std::map<std::string, std::string> files;  // path below the top folder -> content
  std::string archive_name;
};

// A complete Offer for the lane, sealed to `archive`.
updater::Offer make_offer(const updater::UpdateLane& lane, const OfferContents& contents, const std::string& archive,
                          const Ed25519KeyPair& key);

// The catalog text: an Envelope whose payload is `payload`, signed behind the catalog prefix.
std::string sign_catalog_payload(const std::string& payload, const Ed25519KeyPair& key);
std::string sign_catalog(const updater::Offer& offer, const Ed25519KeyPair& key);

// The Offer inside a catalog, read with the shell's readers but not verified: only for a catalog
// whose signature the caller has already seen verified, or to learn where to look before verifying.
Result<updater::Offer> read_catalog_offer(std::string_view catalog);

}  // namespace varnock::release
