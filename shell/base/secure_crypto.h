#pragma once
// The primitives of the Tournament Wi-Fi secure channel, all from OpenSSL 3: P-256 ECDH, SHA-256,
// HKDF-SHA256, HMAC-SHA256, AES-256-GCM, the system random source and version-4 UUIDs. Key material
// lives in SecretBytes, which wipes itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"

struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

namespace varnock::crypto {

inline constexpr std::size_t kP256PointSize = 65;
inline constexpr std::size_t kP256ScalarSize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Overwrites memory in a way the compiler cannot drop.
void cleanse(void* data, std::size_t size);

// Bytes that are wiped when they go away or are overwritten.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// Fills `out` from the system random source; false only when the source fails.
bool random_bytes(std::uint8_t* out, std::size_t size);

// A version-4 UUID in upper-case hexadecimal ("XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX").
std::string new_uuid_v4();

std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t size);
inline std::array<std::uint8_t, 32> sha256(const Bytes& b) { return sha256(b.data(), b.size()); }

// HKDF-SHA256 (RFC 5869); none only when the library fails.
std::optional<SecretBytes> hkdf_sha256(const std::uint8_t* salt, std::size_t salt_size,
                                       const SecretBytes& ikm, std::string_view info,
                                       std::size_t out_size);

std::array<std::uint8_t, 32> hmac_sha256(const SecretBytes& key, const std::uint8_t* data,
                                         std::size_t size);

// HMAC-SHA256 kept ready for several messages under different keys: the algorithm and digest are
// looked up once for all of them (the one-shot functions above look them up at every call), which
// is what a handshake's key schedule wants. One thread at a time.
class HmacSha256 {
 public:
  HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  ~HmacSha256();

  // The MAC of `first` followed by `second` under `key`; false only when the library fails.
  bool mac(const std::uint8_t* key, std::size_t key_size, std::string_view first, std::string_view second,
           std::array<std::uint8_t, 32>& out);
  // HKDF-SHA256 (RFC 5869) in its two steps, so that one extract serves several expands: the
  // pseudorandom key of `ikm` under `salt`, and 32 bytes of output from it for `info`. None only
  // when the library fails.
  std::optional<SecretBytes> hkdf_extract(const std::uint8_t* salt, std::size_t salt_size, const SecretBytes& ikm);
  std::optional<SecretBytes> hkdf_expand_32(const SecretBytes& prk, std::string_view info);

 private:
  evp_mac_ctx_st* ctx_ = nullptr;
};

// AES-256-GCM kept ready across messages (one per connection and direction): after the first
// message, one costs no allocation, no cipher look-up and, while the key stays the same, no key
// schedule. One thread at a time. A copy starts afresh.
class GcmContext {
 public:
  GcmContext() = default;
  GcmContext(const GcmContext&) {}
  GcmContext& operator=(const GcmContext&) { return *this; }
  ~GcmContext();

  // Encrypts `size` bytes of `in` into `out` (the same place or apart) and writes the 16-byte tag.
  bool seal(const SecretBytes& key, const std::uint8_t* nonce, std::string_view aad,
            const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::uint8_t* tag);
  // Decrypts `size` bytes of `in` into `out` (the same place or apart); false when the tag does not
  // authenticate, and then `out` is wiped.
  bool open(const SecretBytes& key, const std::uint8_t* nonce, std::string_view aad,
            const std::uint8_t* in, std::size_t size, const std::uint8_t* tag, std::uint8_t* out);

 private:
  bool start(const SecretBytes& key, const std::uint8_t* nonce, std::string_view aad, bool encrypt);

  evp_cipher_ctx_st* ctx_ = nullptr;
  int direction_ = -1;  // 1 encrypt, 0 decrypt, -1 unkeyed
  SecretBytes key_;
};

// AES-256-GCM with a 12-byte nonce; the result is ciphertext followed by the 16-byte tag.
std::optional<Bytes> aes256gcm_seal(const SecretBytes& key, const std::uint8_t* nonce,
                                    std::string_view aad, const std::uint8_t* plaintext,
                                    std::size_t size);
// Opens ciphertext||tag; none when it does not authenticate.
std::optional<std::string> aes256gcm_open(const SecretBytes& key, const std::uint8_t* nonce,
                                          std::string_view aad, const std::uint8_t* sealed,
                                          std::size_t size);

// A P-256 private key, shared read-only between threads once made.
class P256PrivateKey {
 public:
  ~P256PrivateKey();
  P256PrivateKey(const P256PrivateKey&) = delete;
  P256PrivateKey& operator=(const P256PrivateKey&) = delete;

  // A fresh key: 32 random bytes read big-endian, drawn again while zero or not below the order.
  static std::shared_ptr<const P256PrivateKey> generate();
  // A key from a given big-endian scalar (known-answer tests); none for zero or out of range.
  static std::shared_ptr<const P256PrivateKey> from_scalar(const std::uint8_t* scalar32);

  // The uncompressed public point (0x04, X, Y).
  const std::array<std::uint8_t, kP256PointSize>& public_point() const { return public_point_; }

  // Plain ECDH: the 32-byte big-endian X of this key times the peer's point. The peer must be an
  // uncompressed point (prefix 0x04 exactly) on the curve; anything else answers none.
  std::optional<SecretBytes> shared_x(const std::uint8_t* peer_point, std::size_t size) const;

 private:
  struct Impl;
  explicit P256PrivateKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::array<std::uint8_t, kP256PointSize> public_point_{};
};

}  // namespace varnock::crypto
