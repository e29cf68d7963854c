/*
 * Builds the signed update catalog that the updater reads. make_offer fills an Offer with fixed
 * names and the lane's fields, digests each payload file, then seal_archive ties size, SHA-256,
 * Ed25519 signature and download url to the archive bytes. sign_catalog serializes that offer,
 * signs the catalog message built from it and wraps payload and signature, both base64, in an
 * Envelope. read_catalog_offer undoes the wrapping without checking the signature. Within
 * seal_archive the digest must be set before the url, which carries it.
 */
#include "release/catalog_writer.h"

#include "base/base64.h"
#include "base/digest.h"

namespace varnock::release {

namespace {

// Views the string's own bytes with no copy, so the span is valid only while `s` is alive and
// unchanged.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::map<std::string, std::string> payload_digests(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  // The std::map keeps paths sorted, so the same files always give the same manifest payload.
  for (const auto& [path, content] : files) out[path] = to_hex(sha256(content));
  return out;
}

std::string release_id_for(const updater::UpdateLane& lane, const std::string& build) {
  // With environment "prod", os "linux" and build "62", this gives
  // "varnock-prod-engine-ui-linux-62".
  return std::string("varnock-") + lane.environment + std::string("-engine-ui-") + lane.os + std::string("-") + build;
}

std::string archive_signature(const std::string& archive, const Ed25519KeyPair& key) {
  const Ed25519Signature sig = ed25519_sign(key, as_bytes(archive));
  return base64_encode(sig.data(), sig.size());
}

void seal_archive(updater::Offer& offer, const std::string& archive, const updater::UpdateLane& lane,
                  const Ed25519KeyPair& key) {
  offer.size = archive.size();
  // The digest is set first because the manifest's archive digest and the url below both copy it.
  offer.sha256 = to_hex(sha256(archive));
  offer.ed_signature = archive_signature(archive, key);
  offer.manifest.archive.sha256 = offer.sha256;
  // The url is downloads_url, then "/", the digest, "/" and the manifest's archive name, so that
  // name must be set before sealing.
  offer.url = lane.downloads_url + std::string("/") + offer.sha256 + std::string("/") + offer.manifest.archive.name;
}

updater::Offer make_offer(const updater::UpdateLane& lane, const OfferContents& c, const std::string& archive,
                          const Ed25519KeyPair& key) {
  const auto parsed = updater::parse_version(c.version);
  // A version that does not parse, or has no build number text, gives "0", and that one value
  // feeds both release_id and build.
  const std::string build = parsed ? updater::build_number_text(*parsed).value_or("0") : "0";
  updater::Offer o;
  o.schema = 1;
  o.product = "varnock";
  o.environment = lane.environment;
  o.channel = "engine-ui";
  o.platform = lane.os;
  o.architecture = lane.arch;
  o.release_id = release_id_for(lane, build);
  o.version = c.version;
  o.build = build;
  o.sequence = c.sequence;
  o.issued_at = c.issued_at;
  o.expires_at = c.expires_at;
  o.notes = c.notes;
  o.manifest.schema = 1;
  o.manifest.product = "varnock-engine-ui";
  o.manifest.environment = lane.environment;
  o.manifest.platform = lane.os;
  o.manifest.architecture = lane.arch;
  o.manifest.version = c.version;
  o.manifest.payload = payload_digests(c.files);
  o.manifest.archive.name = c.archive_name;
  // Sealing comes last because it reads manifest.archive.name, which is set just above.
  seal_archive(o, archive, lane, key);
  return o;
}

std::string sign_catalog_payload(const std::string& payload, const Ed25519KeyPair& key) {
  // The signature covers catalog_signed_message's form of the payload, not the raw payload, so a
  // verifier must build the same message.
  const std::vector<std::uint8_t> message =
      updater::catalog_signed_message(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  const Ed25519Signature sig = ed25519_sign(key, message);
  return updater::serialize_envelope({1, base64_encode(payload), base64_encode(sig.data(), sig.size())});
}

std::string sign_catalog(const updater::Offer& offer, const Ed25519KeyPair& key) {
  return sign_catalog_payload(updater::serialize_offer(offer), key);
}

Result<updater::Offer> read_catalog_offer(std::string_view catalog) {
  auto envelope = updater::deserialize_envelope(catalog);
  if (!envelope) return fail(envelope.error());
  auto payload = updater::decode_base64_canonical(envelope->payload);
  // A payload that decodes but is not canonical base64 is refused rather than passed to the offer
  // reader.
  if (!payload) return fail("envelope: payload is not canonical base64");
  return updater::deserialize_offer(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
}

}  // namespace varnock::release
