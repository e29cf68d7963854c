#include "support/release_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <zip.h>

#include "base/base64.h"
#include "base/digest.h"

namespace varnock::testing {

using updater::Offer;
using updater::UpdateLane;

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string sig_text(const Ed25519Signature& sig) { return base64_encode(sig.data(), sig.size()); }

nlohmann::json manifest_json(const updater::Manifest& m) {
  nlohmann::json payload = nlohmann::json::object();
  for (const auto& [path, digest] : m.payload) payload[path] = digest;
  return nlohmann::json{{"schema", m.schema},       {"product", m.product},
                        {"environment", m.environment}, {"platform", m.platform},
                        {"architecture", m.architecture}, {"version", m.version},
                        {"payload", payload},
                        {"archive", {{"name", m.archive.name}, {"sha256", m.archive.sha256}}}};
}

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
  static std::atomic<int> counter{0};
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
      ("varnock-test-zip-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".zip");
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  for (const ArchiveEntry& e : entries) {
    const bool folder = !e.name.empty() && e.name.back() == '/';
    zip_int64_t index;
    if (folder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) throw std::runtime_error("zip: cannot add " + e.name + ": " + zip_strerror(za));
    const auto i = static_cast<zip_uint64_t>(index);
    if (e.unix_mode) {
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
    } else if (e.default_mode) {
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (folder ? 040755u : 0100644u) << 16);
    } else {
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0);
    }
    if (e.corrupt || e.declared_size) zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(za));
  std::string bytes = read_file(path);
  std::filesystem::remove(path);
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

std::vector<ArchiveEntry> release_entries(const std::string& top, const std::map<std::string, std::string>& files) {
  std::vector<ArchiveEntry> entries{{.name = top + "/"}};
  std::set<std::string> folders;
  for (const auto& [path, content] : files) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string folder = path.substr(0, slash + 1);
      if (folders.insert(folder).second) entries.push_back({.name = top + "/" + folder});
    }
    entries.push_back({.name = top + "/" + path, .data = content});
  }
  return entries;
}

std::map<std::string, std::string> payload_digests(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : files) out[path] = to_hex(sha256(content));
  return out;
}

std::string archive_signature(const std::string& archive, const Ed25519KeyPair& key) {
  return sig_text(ed25519_sign(key, as_bytes(archive)));
}

void seal_archive(Offer& offer, const std::string& archive, const UpdateLane& lane, const Ed25519KeyPair& key) {
  offer.size = archive.size();
  offer.sha256 = to_hex(sha256(archive));
  offer.ed_signature = archive_signature(archive, key);
  offer.manifest.archive.sha256 = offer.sha256;
  offer.url = lane.downloads_url + "/" + offer.sha256 + "/" + offer.manifest.archive.name;
}

Release make_release(const UpdateLane& lane, std::uint64_t now, const std::string& version, std::uint64_t sequence) {
  Release r;
  r.files = {{lane.exe_name, "MZ the new program " + version}, {"resources/app.dat", "page data " + version}};
  r.archive = build_zip(release_entries(lane.app_name, r.files));
  const auto parsed = updater::parse_version(version);
  const std::string build = parsed ? updater::build_number_text(*parsed).value_or("0") : "0";
  Offer& o = r.offer;
  o.schema = 1;
  o.product = "varnock";
  o.environment = lane.environment;
  o.channel = "engine-ui";
  o.platform = lane.os;
  o.architecture = lane.arch;
  o.release_id = "varnock-" + lane.environment + "-engine-ui-" + lane.os + "-" + build;
  o.version = version;
  o.build = build;
  o.sequence = sequence;
  o.issued_at = now - 60;
  o.expires_at = now + 3600;
  o.notes = "Faster table draw.";
  o.manifest.schema = 1;
  o.manifest.product = "varnock-engine-ui";
  o.manifest.environment = lane.environment;
  o.manifest.platform = lane.os;
  o.manifest.architecture = lane.arch;
  o.manifest.version = version;
  o.manifest.payload = payload_digests(r.files);
  o.manifest.archive.name = "varnock-" + version + ".zip";
  seal_archive(o, r.archive, lane);
  return r;
}

std::string offer_json(const Offer& o) {
  nlohmann::json j{{"schema", o.schema},   {"product", o.product},       {"environment", o.environment},
                   {"channel", o.channel}, {"platform", o.platform},     {"architecture", o.architecture},
                   {"release_id", o.release_id}, {"version", o.version}, {"build", o.build},
                   {"sequence", o.sequence},     {"issued_at", o.issued_at}, {"expires_at", o.expires_at},
                   {"url", o.url},   {"size", o.size},   {"sha256", o.sha256},
                   {"ed_signature", o.ed_signature},     {"notes", o.notes},
                   {"manifest", manifest_json(o.manifest)}};
  return j.dump();
}

std::string offer_json_array(const Offer& o) {
  nlohmann::json j = nlohmann::json::array({o.schema, o.product, o.environment, o.channel, o.platform,
                                            o.architecture, o.release_id, o.version, o.build, o.sequence,
                                            o.issued_at, o.expires_at, o.url, o.size, o.sha256, o.ed_signature,
                                            o.notes, manifest_json(o.manifest)});
  return j.dump();
}

std::string envelope_json(const std::string& payload_base64, const std::string& signature_base64,
                          std::uint32_t schema) {
  return nlohmann::json{{"schema", schema}, {"payload", payload_base64}, {"signature", signature_base64}}.dump();
}

std::string signed_catalog_for_payload(const std::string& payload, CatalogSigning signing) {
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
