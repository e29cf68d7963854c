#include "support/release_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <sodium.h>

#include "base/base64.h"
#include "base/digest.h"
#include "release/archive_writer.h"
#include "release/catalog_writer.h"
#include "updater/record_json.h"

namespace varnock::testing {

using updater::Offer;
using updater::UpdateLane;

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string sig_text(const Ed25519Signature& sig) { return base64_encode(sig.data(), sig.size()); }

std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

void put_le32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Sets the uncompressed size that the local and the central header of `name` declare.
void set_declared_size(std::string& bytes, const std::string& name, std::uint32_t size) {
  struct Header {
    std::string_view signature;
    std::size_t name_length_at, name_at, size_at;
  } headers[] = {{std::string_view("PK\x03\x04", 4), 26, 30, 22}, {std::string_view("PK\x01\x02", 4), 28, 46, 24}};
  for (const Header& h : headers) {
    for (std::size_t at = bytes.find(h.signature); at != std::string::npos; at = bytes.find(h.signature, at + 4)) {
      if (at + h.name_at > bytes.size()) break;
      const std::size_t length = le16(bytes, at + h.name_length_at);
      if (bytes.compare(at + h.name_at, length, name) == 0 && length == name.size()) put_le32(bytes, at + h.size_at, size);
    }
  }
}

void replace_all(std::string& bytes, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) throw std::invalid_argument("a stored name must keep its length");
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
  }
}

}  // namespace

Ed25519KeyPair test_key_pair() {
  std::array<std::uint8_t, 32> seed{};
  std::copy(kTestSigningSeed.begin(), kTestSigningSeed.end(), seed.begin());
  return ed25519_key_pair_from_seed(seed);
}

Ed25519KeyPair other_key_pair() {
  std::array<std::uint8_t, 32> seed{};
  const std::string_view other = "varnock-test-other-key-seed-0002";
  std::copy(other.begin(), other.end(), seed.begin());
  return ed25519_key_pair_from_seed(seed);
}

UpdateLane test_lane(const char* os, const char* arch) {
  UpdateLane lane = *updater::select_update_lane(updater::kUpdateIdentifier, os, arch);
  lane.public_key = kTestPublicKey;
  return lane;
}

std::string build_zip(const std::vector<ArchiveEntry>& entries) {
  std::vector<release::ZipEntry> written;
  for (const ArchiveEntry& e : entries) {
    const bool folder = !e.name.empty() && e.name.back() == '/';
    std::optional<std::uint32_t> mode = e.unix_mode;
    if (!mode && e.default_mode) mode = folder ? 040755u : 0100644u;
    written.push_back({.name = e.name, .data = e.data, .unix_mode = mode, .store = e.corrupt || e.declared_size});
  }
  std::string bytes = release::write_zip(written);
  for (const ArchiveEntry& e : entries) {
    if (e.corrupt) {
      std::size_t at = bytes.find(e.data, bytes.find(e.name));
      if (e.data.empty() || at == std::string::npos) throw std::runtime_error("cannot find data to damage");
      bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    }
    if (e.declared_size) set_declared_size(bytes, e.name, *e.declared_size);
    if (e.stored_name) replace_all(bytes, e.name, *e.stored_name);
  }
  return bytes;
}

std::vector<ArchiveEntry> release_entries(const std::string& top, const std::map<std::string, std::string>& files,
                                          const std::vector<std::string>& executables) {
  std::vector<ArchiveEntry> entries;
  for (release::ZipEntry& e : release::release_zip_entries(top, files, executables)) {
    entries.push_back({.name = std::move(e.name), .data = std::move(e.data), .unix_mode = e.unix_mode});
  }
  return entries;
}

std::map<std::string, std::string> payload_digests(const std::map<std::string, std::string>& files) {
  return release::payload_digests(files);
}

std::string archive_signature(const std::string& archive, const Ed25519KeyPair& key) {
  return release::archive_signature(archive, key);
}

void seal_archive(Offer& offer, const std::string& archive, const UpdateLane& lane, const Ed25519KeyPair& key) {
  release::seal_archive(offer, archive, lane, key);
}

Release make_release(const UpdateLane& lane, std::uint64_t now, const std::string& version, std::uint64_t sequence) {
  Release r;
  r.files = {{lane.exe_name, "MZ the new program " + version}, {"resources/app.dat", "page data " + version}};
  r.archive = build_zip(release_entries(lane.app_name, r.files));
  const release::OfferContents contents{version, sequence, now - 60, now + 3600, "Faster table draw.", r.files,
                                        "varnock-" + version + ".zip"};
  r.offer = release::make_offer(lane, contents, r.archive, test_key_pair());
  return r;
}

std::string offer_json(const Offer& o) { return updater::serialize_offer(o); }

std::string offer_json_array(const Offer& o) {
  // The array form: the same values in declaration order, the manifest as the object form writes it.
  auto tree = updater::parse_record_json(updater::serialize_offer(o));
  updater::JsonNode array;
  array.kind = updater::JsonNode::Kind::Array;
  for (auto& member : tree->members) array.items.push_back(std::move(member.second));
  return updater::write_record_json(array);
}

std::string envelope_json(const std::string& payload_base64, const std::string& signature_base64,
                          std::uint32_t schema) {
  return updater::serialize_envelope({schema, payload_base64, signature_base64});
}

std::string signed_catalog_for_payload(const std::string& payload, CatalogSigning signing) {
  if (signing == CatalogSigning::Proper) return release::sign_catalog_payload(payload, test_key_pair());
  const std::string payload_b64 = base64_encode(payload);
  std::string prefix = std::string(updater::kCatalogSigningPrefix) + "\n";
  std::string message;
  switch (signing) {
    case CatalogSigning::Proper:
    case CatalogSigning::OtherKey: message = prefix + payload; break;
    case CatalogSigning::WithoutPrefix: message = payload; break;
    case CatalogSigning::OverBase64Text: message = prefix + payload_b64; break;
  }
  const Ed25519KeyPair key = signing == CatalogSigning::OtherKey ? other_key_pair() : test_key_pair();
  return envelope_json(payload_b64, sig_text(ed25519_sign(key, as_bytes(message))));
}

std::string signed_catalog(const Offer& offer, CatalogSigning signing) {
  return signed_catalog_for_payload(offer_json(offer), signing);
}

SmallOrderKeyForgery small_order_key_forgery(const Offer& offer) {
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  Ed25519Signature sig{};
  sig[0] = 1;  // R = identity, S = 0: [0]B − [k]·identity = identity for every k
  return {base64_encode(identity.data(), identity.size()), envelope_json(base64_encode(offer_json(offer)), sig_text(sig))};
}

std::string small_order_r_forgery(const Offer& offer) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  const std::string payload = offer_json(offer);
  const std::string message = std::string(updater::kCatalogSigningPrefix) + "\n" + payload;
  const Ed25519KeyPair pair = test_key_pair();
  std::array<std::uint8_t, 32> r_point{};
  r_point[0] = 1;

  std::array<std::uint8_t, 64> h{};
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r_point.data(), r_point.size());
  crypto_hash_sha512_update(&state, pair.public_key.data(), pair.public_key.size());
  crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_hash_sha512_final(&state, h.data());
  std::array<std::uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());

  // The clamped secret scalar a, with A = [a]B.
  std::array<std::uint8_t, 64> a_wide{};
  crypto_sign_ed25519_sk_to_curve25519(a_wide.data(), pair.secret_key.data());
  std::array<std::uint8_t, 32> a{};
  crypto_core_ed25519_scalar_reduce(a.data(), a_wide.data());

  Ed25519Signature sig{};
  std::copy(r_point.begin(), r_point.end(), sig.begin());
  crypto_core_ed25519_scalar_mul(sig.data() + 32, k.data(), a.data());
  return envelope_json(base64_encode(payload), sig_text(sig));
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace varnock::testing
