/*
 * Wraps OpenSSL 3 for the channel's primitives. Algorithm objects (the P-256 group, HKDF, HMAC,
 * AES-256-GCM) are fetched once into function-local statics and then shared by every call and
 * thread. Secrets pass in and out as SecretBytes, and temporaries on the stack are cleansed before
 * returning. HmacSha256 and GcmContext each keep one OpenSSL context across calls, while the
 * one-shot functions build a fresh context each time.
 */
#include "base/secure_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>

namespace varnock::crypto {
namespace {

// Lets unique_ptr call an OpenSSL free function; the BIGNUM and secret-point forms clear memory
// before freeing it.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using SecretPointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_clear_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// Device connections run on detached threads that may be mid-handshake, or still hold keys, while
// the process exits. OpenSSL's exit-time teardown would free its providers (and the group and KDF
// cached below) under them, so it is switched off before the library is first used; the system
// reclaims everything at exit anyway.
[[maybe_unused]] const bool kNoTeardownAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Created on first use under C++'s thread-safe static initialisation and never freed; null when
// the library fails, which each caller checks.
const EC_GROUP* p256_group() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_CIPHER* gcm_algorithm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

}  // namespace

// Null or empty buffers are skipped, so an empty SecretBytes can be wiped.
void cleanse(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

// The old bytes are wiped before they are replaced, so no secret is left behind in the released
// buffer.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

// The source is cleared after the move, so it keeps no length or bytes.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

bool random_bytes(std::uint8_t* out, std::size_t size) {
  // Zero bytes succeed without touching the source.
  if (size == 0) return true;
  return RAND_bytes(out, static_cast<int>(size)) == 1;
}

std::string new_uuid_v4() {
  std::uint8_t b[16];
  // Retries until the source answers.
  while (!random_bytes(b, sizeof b)) {
    // The system source only fails when it is broken; there is no sensible id without it.
  }
  // The high nibble of byte 6 becomes 4 (version 4), and the top two bits of byte 8 become 10,
  // which puts 8, 9, A or B first in the fourth group.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits: 32 digits
    // plus 4 hyphens, the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data, size, out.data());
  return out;
}

std::optional<SecretBytes> hkdf_sha256(const std::uint8_t* salt, std::size_t salt_size,
                                       const SecretBytes& ikm, std::string_view info,
                                       std::size_t out_size) {
  EVP_KDF* kdf = hkdf_algorithm();
  if (kdf == nullptr) return std::nullopt;
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return std::nullopt;
  // A writable array, as the parameter constructor takes a char pointer; a size of 0 has OpenSSL
  // take the string's length.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt),
                                        salt_size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  // The output length given here is how much HKDF derives.
  SecretBytes out(out_size);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) return std::nullopt;
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(const SecretBytes& key, const std::uint8_t* data,
                                         std::size_t size) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // The output is always 32 bytes for SHA-256, so `len` is not read.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, out.data(), &len);
  return out;
}

// On any failure `ctx_` stays null, and every later `mac` then returns false.
HmacSha256::HmacSha256() {
  EVP_MAC* mac = hmac_algorithm();
  if (mac == nullptr || (ctx_ = EVP_MAC_CTX_new(mac)) == nullptr) return;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx_, params) != 1) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(ctx_); }

// Each call re-keys the kept context with EVP_MAC_init, while the digest set in the constructor
// stays; the length must come out as 32.
bool HmacSha256::mac(const std::uint8_t* key, std::size_t key_size, std::string_view first,
                     std::string_view second, std::array<std::uint8_t, 32>& out) {
  std::size_t len = 0;
  return ctx_ != nullptr && EVP_MAC_init(ctx_, key, key_size, nullptr) == 1 &&
         EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(first.data()), first.size()) == 1 &&
         EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(second.data()), second.size()) == 1 &&
         EVP_MAC_final(ctx_, out.data(), &len, out.size()) == 1 && len == out.size();
}

std::optional<SecretBytes> HmacSha256::hkdf_extract(const std::uint8_t* salt, std::size_t salt_size,
                                                    const SecretBytes& ikm) {
  std::array<std::uint8_t, 32> prk{};
  // Extract is HMAC with the salt as key and the input keying material as message; the second part
  // is empty.
  const bool ok = mac(salt, salt_size, {reinterpret_cast<const char*>(ikm.data()), ikm.size()}, {}, prk);
  std::optional<SecretBytes> out;
  if (ok) out.emplace(prk.data(), prk.size());
  cleanse(prk.data(), prk.size());
  return out;
}

std::optional<SecretBytes> HmacSha256::hkdf_expand_32(const SecretBytes& prk, std::string_view info) {
  // With one block of output, T(1) = HMAC(PRK, info | 0x01) is the whole of it.
  static constexpr char kFirstBlock[] = {0x01};
  std::array<std::uint8_t, 32> block{};
  // `info` first, then the single byte 0x01.
  const bool ok = mac(prk.data(), prk.size(), info, {kFirstBlock, 1}, block);
  std::optional<SecretBytes> out;
  if (ok) out.emplace(block.data(), block.size());
  cleanse(block.data(), block.size());
  return out;
}

GcmContext::~GcmContext() { EVP_CIPHER_CTX_free(ctx_); }

bool GcmContext::start(const SecretBytes& key, const std::uint8_t* nonce, std::string_view aad,
                       bool encrypt) {
  // AES-256 needs exactly 32 key bytes.
  if (key.size() != 32) return false;
  const int direction = encrypt ? 1 : 0;
  if (ctx_ == nullptr) {
    EVP_CIPHER* cipher = gcm_algorithm();
    if (cipher == nullptr) return false;
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) return false;
    // The first call only binds the cipher, with no key or nonce; `direction_` = -1 then forces
    // the key to be loaded below.
    if (EVP_CipherInit_ex2(ctx_, cipher, nullptr, nullptr, direction, nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx_);
      ctx_ = nullptr;
      return false;
    }
    direction_ = -1;
  }
  // The key schedule is kept while the key and the direction stay the same.
  const bool same_key = direction_ == direction && key_.size() == key.size() &&
                        CRYPTO_memcmp(key_.data(), key.data(), key.size()) == 0;
  // A null key keeps the existing schedule; the nonce is set on every call, at the cipher's
  // default GCM length of 12 bytes.
  if (EVP_CipherInit_ex2(ctx_, nullptr, same_key ? nullptr : key.data(), nonce, direction, nullptr) != 1) {
    // After a failure the context counts as unkeyed, so the next call loads the key again.
    direction_ = -1;
    return false;
  }
  if (!same_key) {
    key_ = key;
    direction_ = direction;
  }
  int len = 0;
  // Associated data goes in with a null output buffer, so it is authenticated but not encrypted.
  return aad.empty() || EVP_CipherUpdate(ctx_, nullptr, &len, reinterpret_cast<const std::uint8_t*>(aad.data()),
                                         static_cast<int>(aad.size())) == 1;
}

bool GcmContext::seal(const SecretBytes& key, const std::uint8_t* nonce, std::string_view aad,
                      const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::uint8_t* tag) {
  // The EVP update calls take int lengths, so sizes above INT_MAX are refused up front.
  if (size > static_cast<std::size_t>(INT_MAX) || !start(key, nonce, aad, true)) return false;
  int written = 0;
  if (size != 0 && EVP_EncryptUpdate(ctx_, out, &written, in, static_cast<int>(size)) != 1) return false;
  int final_len = 0;
  // GCM writes nothing here, but finishing is what makes the tag available.
  if (EVP_EncryptFinal_ex(ctx_, out + written, &final_len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag) == 1;
}

bool GcmContext::open(const SecretBytes& key, const std::uint8_t* nonce, std::string_view aad,
                      const std::uint8_t* in, std::size_t size, const std::uint8_t* tag, std::uint8_t* out) {
  if (size > static_cast<std::size_t>(INT_MAX) || !start(key, nonce, aad, false)) return false;
  int written = 0;
  if (size != 0 && EVP_DecryptUpdate(ctx_, out, &written, in, static_cast<int>(size)) != 1) return false;
  // The expected tag must be set before the final call, which is where it is checked.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          const_cast<std::uint8_t*>(tag)) != 1) {
    return false;
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx_, out + written, &final_len) != 1) {
    // On failure the decrypted bytes already written to `out` are wiped.
    cleanse(out, size);
    return false;
  }
  return true;
}

std::optional<Bytes> aes256gcm_seal(const SecretBytes& key, const std::uint8_t* nonce,
                                    std::string_view aad, const std::uint8_t* plaintext,
                                    std::size_t size) {
  // Ciphertext and tag share one buffer: with 10 bytes of input the result is 26 bytes, the tag
  // starting at offset 10.
  Bytes out(size + kGcmTagSize);
  GcmContext gcm;
  if (!gcm.seal(key, nonce, aad, plaintext, size, out.data(), out.data() + size)) return std::nullopt;
  return out;
}

std::optional<std::string> aes256gcm_open(const SecretBytes& key, const std::uint8_t* nonce,
                                          std::string_view aad, const std::uint8_t* sealed,
                                          std::size_t size) {
  // Input shorter than a tag cannot hold one; a 16-byte input opens to an empty string.
  if (size < kGcmTagSize) return std::nullopt;
  const std::size_t body = size - kGcmTagSize;
  std::string out(body, '\0');
  GcmContext gcm;
  if (!gcm.open(key, nonce, aad, sealed, body, sealed + body, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  return out;
}

// Keeps the BIGNUM out of the header; BnPtr frees it with BN_clear_free.
struct P256PrivateKey::Impl {
  BnPtr scalar;
};

P256PrivateKey::P256PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
P256PrivateKey::~P256PrivateKey() = default;

std::shared_ptr<const P256PrivateKey> P256PrivateKey::from_scalar(const std::uint8_t* scalar32) {
  const EC_GROUP* group = p256_group();
  if (group == nullptr) return nullptr;
  BnCtxPtr bn_ctx(BN_CTX_new());
  BnPtr priv(BN_bin2bn(scalar32, kP256ScalarSize, nullptr));
  if (!bn_ctx || !priv) return nullptr;
  const BIGNUM* order = EC_GROUP_get0_order(group);
  // Only scalars from 1 to the group order minus one are accepted.
  if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), order) >= 0) return nullptr;
  // Multiplications with this scalar use OpenSSL's constant-time paths.
  BN_set_flags(priv.get(), BN_FLG_CONSTTIME);

  PointPtr pub(EC_POINT_new(group));
  if (!pub || EC_POINT_mul(group, pub.get(), priv.get(), nullptr, nullptr, bn_ctx.get()) != 1) {
    return nullptr;
  }
  std::array<std::uint8_t, kP256PointSize> point{};
  // The public point is scalar times the generator, encoded uncompressed as 0x04, X and Y in 65
  // bytes.
  if (EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                         bn_ctx.get()) != point.size()) {
    return nullptr;
  }

  auto impl = std::make_unique<Impl>();
  impl->scalar = std::move(priv);
  // Built with `new`, since the constructor is private and make_shared could not reach it.
  std::shared_ptr<P256PrivateKey> out(new P256PrivateKey(std::move(impl)));
  out->public_point_ = point;
  return out;
}

std::shared_ptr<const P256PrivateKey> P256PrivateKey::generate() {
  std::uint8_t scalar[kP256ScalarSize];
  // A random 32-byte value almost never falls outside the range; after 1000 refused or failed
  // draws the result is null.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (!random_bytes(scalar, sizeof scalar)) continue;
    auto key = from_scalar(scalar);  // refuses zero and values at or above the order
    cleanse(scalar, sizeof scalar);
    if (key) return key;
  }
  return nullptr;
}

std::optional<SecretBytes> P256PrivateKey::shared_x(const std::uint8_t* peer_point,
                                                    std::size_t size) const {
  // OpenSSL also takes compressed and hybrid (0x06/0x07) encodings; the wire form is 0x04 only.
  if (size != kP256PointSize || peer_point[0] != 0x04) return std::nullopt;
  // Decoded on the one shared group, with no key object, parameter list or group built per call.
  // Decoding refuses coordinates not below the prime; the curve is checked; and as P-256's
  // cofactor is 1, every point on it (infinity has no uncompressed form) lies in the prime-order
  // group, so no multiplication by the order is needed to validate the peer.
  const EC_GROUP* group = p256_group();
  if (group == nullptr) return std::nullopt;
  BnCtxPtr bn_ctx(BN_CTX_new());
  PointPtr peer(EC_POINT_new(group));
  // The product reveals the shared secret, so its memory is cleared when it is freed.
  SecretPointPtr product(EC_POINT_new(group));
  if (!bn_ctx || !peer || !product ||
      EC_POINT_oct2point(group, peer.get(), peer_point, size, bn_ctx.get()) != 1 ||
      EC_POINT_is_on_curve(group, peer.get(), bn_ctx.get()) != 1 ||
      EC_POINT_mul(group, product.get(), nullptr, peer.get(), impl_->scalar.get(), bn_ctx.get()) != 1) {
    return std::nullopt;
  }
  std::array<std::uint8_t, kP256PointSize> encoded{};
  const bool whole = EC_POINT_point2oct(group, product.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(),
                                        encoded.size(), bn_ctx.get()) == encoded.size();
  std::optional<SecretBytes> out;
  // Skipping the 0x04 prefix leaves X as the next 32 bytes.
  if (whole) out.emplace(encoded.data() + 1, kP256ScalarSize);
  cleanse(encoded.data(), encoded.size());
  return out;
}

}  // namespace varnock::crypto
