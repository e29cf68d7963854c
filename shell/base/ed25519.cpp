#include "base/ed25519.h"

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <sodium.h>

namespace varnock {

namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not start");
}

struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn_from_hex(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}

}  // namespace

bool ed25519_verify(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                    std::span<const std::uint8_t> message) {
  ensure_sodium();
  // libsodium refuses a non-canonical S, a small-order R and a small-order key.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool ed25519_signature_is_well_formed(const Ed25519Signature& signature) {
  ensure_sodium();
  // The group order L, little-endian; S must be below it (RFC 8032 5.1.7).
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  bool below = false;
  for (std::size_t i = 32; i-- > 0;) {
    const std::uint8_t s = signature[32 + i];
    if (s != kOrder[i]) {
      below = s < kOrder[i];
      break;
    }
  }
  return below && crypto_core_ed25519_is_valid_point(signature.data()) == 1;
}

bool ed25519_is_curve_point(const Ed25519PublicKey& key) {
  // Decompression as in RFC 8032 5.1.3: y below p, and x^2 = (y^2 - 1) / (d y^2 + 1) has a root
  // (x = 0 only with a zero sign bit). libsodium's own check also refuses small-order points, which
  // are on the curve.
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  Bn p = bn_from_hex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED");
  Bn d = bn_from_hex("52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
  std::array<std::uint8_t, 32> le = key;
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  Bn y(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
  if (!ctx || !p || !d || !y) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  Bn y2(BN_new()), u(BN_new()), v(BN_new()), vinv(BN_new()), x2(BN_new()), one(BN_new());
  BN_one(one.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (BN_mod_inverse(vinv.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(x2.get(), u.get(), vinv.get(), p.get(), ctx.get());
  if (BN_is_zero(x2.get())) return !sign;
  Bn root(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
  if (!root) {
    ERR_clear_error();  // BN_mod_sqrt queues an error for a non-residue
    return false;
  }
  Bn check(BN_new());
  BN_mod_sqr(check.get(), root.get(), p.get(), ctx.get());
  return BN_cmp(check.get(), x2.get()) == 0;
}

Ed25519KeyPair ed25519_key_pair_from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  Ed25519KeyPair pair;
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data());
  return pair;
}

Ed25519KeyPair::~Ed25519KeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }

Ed25519KeyPair ed25519_generate_key_pair() {
  ensure_sodium();
  Ed25519KeyPair pair;
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

Ed25519Signature ed25519_sign(const Ed25519KeyPair& pair, std::span<const std::uint8_t> message) {
  ensure_sodium();
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), pair.secret_key.data());
  return sig;
}

}  // namespace varnock
