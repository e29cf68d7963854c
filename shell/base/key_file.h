#pragma once
// The release signing key at rest: the Ed25519 seed sealed under a passphrase (Argon2id key
// derivation, XChaCha20-Poly1305), in a small versioned text that also names the public half and
// the derivation's cost, so that a key made with another cost still opens.
//
//   varnock-release-key v1
//   public-key <44 characters of base64>
//   argon2id opslimit=<n> memlimit=<bytes>
//   salt <base64 of 16 bytes>
//   nonce <base64 of 24 bytes>
//   sealed-seed <base64 of 48 bytes: the sealed 32-byte seed and its 16-byte tag>
//
// Every line ends with a line feed; nothing else is accepted. The sealing's associated data is the
// text before "sealed-seed", so the public key and the cost cannot be changed unnoticed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ed25519.h"

namespace varnock {

inline constexpr std::size_t kMaxKeyFileBytes = 4096;
inline constexpr std::size_t kMaxPassphraseBytes = 1024;

struct KeyFileCost {
  std::uint64_t opslimit = 0;
  std::uint64_t memlimit = 0;  // bytes
  friend bool operator==(const KeyFileCost&, const KeyFileCost&) = default;
};
// What a new key file costs to open: libsodium's "moderate" Argon2id (3 passes, 256 MiB).
KeyFileCost default_key_file_cost();
// The bounds a key file's cost must keep (the file is outside input: it decides how much memory and
// time opening it takes).
bool is_sane_key_file_cost(const KeyFileCost& cost);

struct SealedKey {
  Ed25519PublicKey public_key{};
  KeyFileCost cost;
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 48> sealed_seed{};
};

std::optional<SealedKey> parse_key_file(std::string_view text);
std::string write_key_file(const SealedKey& key);

// Seals the pair's seed under `passphrase` with a fresh salt and nonce; none when the library
// fails (not enough memory for the cost).
std::optional<SealedKey> seal_key(const Ed25519KeyPair& pair, std::string_view passphrase, const KeyFileCost& cost);
// The pair, or none when the passphrase is wrong or the file was changed (the public key it names
// must be the seed's).
std::optional<Ed25519KeyPair> open_key(const SealedKey& key, std::string_view passphrase);

// Overwrites memory in a way the compiler cannot drop.
void wipe_secret(void* data, std::size_t size);

}  // namespace varnock
