#pragma once
// Ed25519 in its strict form: a canonical S, and neither R nor the public key of small order.
#include <array>
#include <cstdint>
#include <span>

namespace varnock {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

bool ed25519_verify(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                    std::span<const std::uint8_t> message);

// Whether the 64 bytes can be a signature of any key at all: R a point of the prime-order group
// (every signer's R is), S below the group order. A signature that is not was damaged or forged;
// one that is may still belong to another key or another message.
bool ed25519_signature_is_well_formed(const Ed25519Signature& signature);

// Whether the 32 bytes are the compressed encoding of a point on the curve (small-order points
// included; verification refuses those).
bool ed25519_is_curve_point(const Ed25519PublicKey& key);

// Key pair from a 32-byte seed and signing, for release tooling and tests.
// The secret half is wiped when the pair goes away.
struct Ed25519KeyPair {
  Ed25519PublicKey public_key{};
  std::array<std::uint8_t, 64> secret_key{};  // the 32-byte seed, then the public key
  ~Ed25519KeyPair();
};
Ed25519KeyPair ed25519_key_pair_from_seed(std::span<const std::uint8_t, 32> seed);
// A new pair from the system's random source.
Ed25519KeyPair ed25519_generate_key_pair();
Ed25519Signature ed25519_sign(const Ed25519KeyPair& pair, std::span<const std::uint8_t> message);

}  // namespace varnock
