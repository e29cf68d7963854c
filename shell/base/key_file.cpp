/*
 * Reads, writes, seals and opens the release key file described in key_file.h. parse_key_file
 * reads the text line by line with take_line, take_bytes and take_number, each taking from the
 * front of the view, and refuses anything left over. header_text rebuilds the text before the
 * sealed line from the parsed fields; that rebuilt text starts write_key_file's output and is also
 * the associated data for sealing and opening. seal_key and open_key derive a 32-byte sealing key
 * with Argon2id from the passphrase, salt and cost, and wipe it once the cipher has run.
 */
#include "base/key_file.h"

#include <sodium.h>

#include <charconv>
#include <stdexcept>
#include <vector>

#include "base/base64.h"

namespace varnock {

namespace {

constexpr std::string_view kFirstLine = "varnock-release-key v1\n";
constexpr std::string_view kSealedLabel = "sealed-seed ";

// Starts libsodium once per process, on the first call. sodium_init answers 1 when it has already
// started, so only a negative value counts as failure, and every later call then throws again.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not start");
}

// Takes one line "<label><value>\n" from the front of `text`; the value without the line feed.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view label) {
  if (!text.starts_with(label)) return std::nullopt;
  // The label holds no line feed, so the first line feed found lies after it; the value may be
  // empty.
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(label.size(), end - label.size());
  text.remove_prefix(end + 1);
  return value;
}

// The value must decode to exactly N bytes, the array's size; on any failure `out` is left
// untouched.
template <std::size_t N>
bool take_bytes(std::string_view& text, std::string_view label, std::array<std::uint8_t, N>& out) {
  auto value = take_line(text, label);
  if (!value) return false;
  auto bytes = base64_decode(*value);
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// Reads a decimal number right after `label` and stops at the first non-digit without taking the
// line feed: "3 memlimit=..." leaves " memlimit=...". from_chars fails on a value too large for 64
// bits. Refusing a leading zero means a number has one written form, the one std::to_string gives,
// so header_text rebuilds the same bytes.
bool take_number(std::string_view& text, std::string_view label, std::uint64_t& out) {
  if (!text.starts_with(label)) return false;
  text.remove_prefix(label.size());
  const char* end = text.data() + text.size();
  if (text.empty() || text[0] < '1' || text[0] > '9') return false;  // no sign, no leading zero
  auto [next, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc()) return false;
  text.remove_prefix(static_cast<std::size_t>(next - text.data()));
  return true;
}

std::string b64(const std::uint8_t* data, std::size_t size) { return base64_encode(data, size); }

// Must match parse_key_file's format byte for byte, because it is the associated data: a parsed
// file opens only if this rebuilt text equals what was sealed.
std::string header_text(const SealedKey& key) {
  return std::string(kFirstLine) + std::string("public-key ") + b64(key.public_key.data(), key.public_key.size()) + "\n" +
         std::string("argon2id opslimit=") + std::to_string(key.cost.opslimit) + std::string(" memlimit=") + std::to_string(key.cost.memlimit) +
         std::string("\n") + std::string("salt ") + b64(key.salt.data(), key.salt.size()) + std::string("\n") + "nonce " +
         b64(key.nonce.data(), key.nonce.size()) + "\n";
}

// The sealing key from the passphrase; false when Argon2id fails (memory).
bool derive(const SealedKey& key, std::string_view passphrase, std::array<std::uint8_t, 32>& out) {
  // open_key checks the cost before calling this, and that check caps memlimit at 1 GiB before
  // this cast.
  return crypto_pwhash(out.data(), out.size(), passphrase.data(), passphrase.size(), key.salt.data(),
                       key.cost.opslimit, static_cast<std::size_t>(key.cost.memlimit), crypto_pwhash_ALG_ARGON2ID13) == 0;
}

}  // namespace

KeyFileCost default_key_file_cost() {
  return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE};
}

bool is_sane_key_file_cost(const KeyFileCost& cost) {
  // Argon2id's own least cost up to ten passes over 1 GiB: beyond what any key of ours asks, and
  // what a forged file could make the command spend.
  return cost.opslimit >= crypto_pwhash_OPSLIMIT_MIN && cost.opslimit <= 10 &&
         cost.memlimit >= crypto_pwhash_MEMLIMIT_MIN && cost.memlimit <= (std::uint64_t{1} << 30);
}

std::optional<SealedKey> parse_key_file(std::string_view text) {
  if (text.size() > kMaxKeyFileBytes || !text.starts_with(kFirstLine)) return std::nullopt;
  text.remove_prefix(kFirstLine.size());
  SealedKey key;
  if (!take_bytes(text, "public-key ", key.public_key)) return std::nullopt;
  if (!take_number(text, "argon2id opslimit=", key.cost.opslimit)) return std::nullopt;
  if (!take_number(text, " memlimit=", key.cost.memlimit)) return std::nullopt;
  if (!text.starts_with('\n')) return std::nullopt;
  text.remove_prefix(1);
  // The cost is checked as soon as it is read, before the remaining lines.
  if (!is_sane_key_file_cost(key.cost)) return std::nullopt;
  if (!take_bytes(text, "salt ", key.salt) || !take_bytes(text, "nonce ", key.nonce) ||
      !take_bytes(text, kSealedLabel, key.sealed_seed)) {
    return std::nullopt;
  }
  // Anything after the sealed line, even one more line feed, makes the file invalid.
  if (!text.empty()) return std::nullopt;
  return key;
}

std::string write_key_file(const SealedKey& key) {
  return header_text(key) + std::string(kSealedLabel) + b64(key.sealed_seed.data(), key.sealed_seed.size()) + "\n";
}

std::optional<SealedKey> seal_key(const Ed25519KeyPair& pair, std::string_view passphrase, const KeyFileCost& cost) {
  ensure_sodium();
  SealedKey key;
  key.public_key = pair.public_key;
  key.cost = cost;
  // A fresh random salt and nonce, so sealing the same seed twice gives different files.
  randombytes_buf(key.salt.data(), key.salt.size());
  randombytes_buf(key.nonce.data(), key.nonce.size());
  std::array<std::uint8_t, 32> sealing{};
  if (!derive(key, passphrase, sealing)) return std::nullopt;
  // Built after the salt and nonce are set, because both are part of the associated data.
  const std::string aad = header_text(key);
  unsigned long long written = 0;
  // The 32 sealed bytes plus the 16-byte tag fill sealed_seed's 48 bytes exactly.
  crypto_aead_xchacha20poly1305_ietf_encrypt(key.sealed_seed.data(), &written, pair.secret_key.data(), 32,
                                             reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr,
                                             key.nonce.data(), sealing.data());
  sodium_memzero(sealing.data(), sealing.size());
  return key;
}

std::optional<Ed25519KeyPair> open_key(const SealedKey& key, std::string_view passphrase) {
  ensure_sodium();
  // Checked again because a SealedKey need not come from parse_key_file, and the cost decides how
  // much memory and time derive takes.
  if (!is_sane_key_file_cost(key.cost)) return std::nullopt;
  std::array<std::uint8_t, 32> sealing{};
  if (!derive(key, passphrase, sealing)) return std::nullopt;
  const std::string aad = header_text(key);
  std::array<std::uint8_t, 32> seed{};
  unsigned long long opened = 0;
  const int status = crypto_aead_xchacha20poly1305_ietf_decrypt(
      seed.data(), &opened, nullptr, key.sealed_seed.data(), key.sealed_seed.size(),
      reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), key.nonce.data(), sealing.data());
  sodium_memzero(sealing.data(), sealing.size());
  // A wrong passphrase, a changed header and a changed sealed seed all fail the same tag check.
  if (status != 0 || opened != seed.size()) return std::nullopt;
  Ed25519KeyPair pair = ed25519_key_pair_from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  // The public key the file names must be the one the opened seed gives.
  if (pair.public_key != key.public_key) return std::nullopt;
  return pair;
}

// Starts libsodium first, so sodium_memzero works even before any other key-file function has run.
void wipe_secret(void* data, std::size_t size) {
  ensure_sodium();
  sodium_memzero(data, size);
}

}  // namespace varnock
