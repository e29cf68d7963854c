// The secure channel against the raw library doing the same work:
//  - a whole handshake vs one raw P-256 ECDH and HKDF (through key objects, and through the
//    lower-level point interface the handshake uses);
//  - sealing and opening an envelope as a connection does (its buffers reused) vs raw EVP
//    AES-256-GCM encrypt and decrypt of the same size, and vs the wire's floor: that same GCM work
//    plus OpenSSL's base64 encoding and decoding of the sealed bytes (the envelope carries them as
//    base64).
// After the runs, each pair is printed as a ratio (shell time / raw time).
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "base/secure_crypto.h"
#include "local_network/secure_channel.h"

namespace {

using namespace varnock;
using namespace varnock::local_network;

// A device hello from a fresh OpenSSL key.
struct DeviceHello {
  EVP_PKEY* key = nullptr;
  Bytes point;
  std::string line;
  DeviceHello() {
    key = EVP_EC_gen("P-256");
    point.resize(65);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
    Bytes nonce(32);
    RAND_bytes(nonce.data(), 32);
    line = to_json_text(Json{{"clientNonce", base64_encode(nonce)},
                             {"clientPublicKey", base64_encode(point)},
                             {"secureVersion", 1},
                             {"type", "secureClientHello"}});
  }
  ~DeviceHello() { EVP_PKEY_free(key); }
};

// One HKDF-SHA256 of a shared secret into 32 bytes, as the channel derives one key.
void raw_hkdf(EVP_KDF* kdf, unsigned char* z, std::size_t zlen, unsigned char* out) {
  static unsigned char salt[32] = {1};
  static char digest[] = "SHA256";
  static char info[] = "varnock-secure-channel/v1|device-to-shell";
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM kp[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                     OSSL_PARAM_construct_octet_string("key", z, zlen),
                     OSSL_PARAM_construct_octet_string("salt", salt, sizeof salt),
                     OSSL_PARAM_construct_octet_string("info", info, sizeof info - 1),
                     OSSL_PARAM_construct_end()};
  EVP_KDF_derive(kctx, out, 32, kp);
  EVP_KDF_CTX_free(kctx);
}

void BM_ShellHandshake(benchmark::State& state) {
  auto listener = ListenerKey::generate();
  DeviceHello device;
  const std::string id = new_uuid_v4();
  for (auto _ : state) {
    SecureSession session;
    auto hello = accept_secure_handshake(session, device.line, *listener, id);
    benchmark::DoNotOptimize(hello);
  }
}
BENCHMARK(BM_ShellHandshake);

// What the handshake cannot avoid: decoding the peer's point, one ECDH and one HKDF.
void BM_RawEcdhHkdf(benchmark::State& state) {
  EVP_PKEY* mine = EVP_EC_gen("P-256");
  DeviceHello device;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  unsigned char out[32], z[32];
  for (auto _ : state) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    char group[] = "prime256v1";
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, device.point.data(), device.point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_fromdata_init(fctx);
    EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(mine, nullptr);
    std::size_t zlen = sizeof z;
    EVP_PKEY_derive_init(dctx);
    EVP_PKEY_derive_set_peer(dctx, peer);
    EVP_PKEY_derive(dctx, z, &zlen);
    raw_hkdf(kdf, z, zlen, out);
    benchmark::DoNotOptimize(out);
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
  }
  EVP_KDF_free(kdf);
  EVP_PKEY_free(mine);
}
BENCHMARK(BM_RawEcdhHkdf);

// The least the same mathematics costs through OpenSSL's lower-level interface, which the
// handshake uses: the point decoded on a group kept across calls, checked on the curve, one
// multiplication by a kept scalar and one HKDF. BM_RawEcdhHkdf above goes through key objects
// instead (a group built per peer key, and a peer check that also multiplies by the order).
void BM_RawPointMulHkdf(benchmark::State& state) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* scalar = BN_new();
  BN_rand_range(scalar, EC_GROUP_get0_order(group));
  BN_set_flags(scalar, BN_FLG_CONSTTIME);
  DeviceHello device;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  unsigned char out[32], encoded[65];
  for (auto _ : state) {
    BN_CTX* bn = BN_CTX_new();
    EC_POINT* peer = EC_POINT_new(group);
    EC_POINT* product = EC_POINT_new(group);
    if (EC_POINT_oct2point(group, peer, device.point.data(), device.point.size(), bn) != 1 ||
        EC_POINT_is_on_curve(group, peer, bn) != 1 ||
        EC_POINT_mul(group, product, nullptr, peer, scalar, bn) != 1 ||
        EC_POINT_point2oct(group, product, POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded, bn) != 65) {
      state.SkipWithError("point multiplication failed");
    }
    raw_hkdf(kdf, encoded + 1, 32, out);
    benchmark::DoNotOptimize(out);
    EC_POINT_clear_free(product);
    EC_POINT_free(peer);
    BN_CTX_free(bn);
  }
  EVP_KDF_free(kdf);
  BN_clear_free(scalar);
  EC_GROUP_free(group);
}
BENCHMARK(BM_RawPointMulHkdf);

crypto::SecretBytes random_key() {
  crypto::SecretBytes k(32);
  crypto::random_bytes(k.data(), k.size());
  return k;
}

void BM_ShellSealOpen(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string plaintext(size, 'p');
  SecureSession shell;
  shell.send_key = random_key();
  shell.receive_key = random_key();
  // One device envelope, opened again and again at sequence 0.
  std::uint8_t nonce[12];
  crypto::random_bytes(nonce, sizeof nonce);
  auto body = crypto::aes256gcm_seal(*shell.receive_key, nonce, envelope_associated_data(kDeviceToShellLabel, 0),
                                     reinterpret_cast<const std::uint8_t*>(plaintext.data()), size);
  Bytes sealed(sizeof nonce + body->size());
  std::memcpy(sealed.data(), nonce, sizeof nonce);
  std::memcpy(sealed.data() + sizeof nonce, body->data(), body->size());
  const std::string envelope = to_json_text(
      Json{{"sealed", base64_encode(sealed)}, {"secureVersion", 1}, {"sequence", 0}, {"type", "secureEnvelope"}});
  // The connection's own buffers: the outgoing line and the incoming line (the framer's copy of
  // the received bytes, which opening uses up).
  std::string out, in;
  for (auto _ : state) {
    if (!seal_message_into(shell, plaintext, out)) state.SkipWithError("sealing failed");
    shell.receive_sequence = 0;
    in.assign(envelope);
    auto opened = open_sealed_message_in_place(shell, in);
    if (!opened || opened->size() != size) state.SkipWithError("opening failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * 2));
}
BENCHMARK(BM_ShellSealOpen)->Arg(256)->Arg(4096)->Arg(65536)->Arg(262144);

void BM_RawGcmSealOpen(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string plaintext(size, 'p');
  unsigned char key[32], nonce[12], tag[16];
  RAND_bytes(key, sizeof key);
  RAND_bytes(nonce, sizeof nonce);
  const std::string aad = envelope_associated_data(kShellToDeviceLabel, 0);
  std::vector<unsigned char> ct(size), back(size);
  for (auto _ : state) {
    int len = 0;
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(e, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(e, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(e, ct.data(), &len, reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(size));
    EVP_EncryptFinal_ex(e, ct.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(d, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_DecryptUpdate(d, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(d, back.data(), &len, ct.data(), static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_GCM_SET_TAG, 16, tag);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(d, back.data() + len, &len));
    EVP_CIPHER_CTX_free(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * 2));
}
BENCHMARK(BM_RawGcmSealOpen)->Arg(256)->Arg(4096)->Arg(65536)->Arg(262144);

// The floor of the wire: the GCM work above plus OpenSSL's base64 of the sealed bytes (nonce,
// ciphertext and tag), encoded on the way out and decoded on the way in.
void BM_FloorSealOpen(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string plaintext(size, 'p');
  unsigned char key[32], tag[16];
  RAND_bytes(key, sizeof key);
  const std::string aad = envelope_associated_data(kShellToDeviceLabel, 0);
  const std::size_t raw = 12 + size + 16;
  std::vector<unsigned char> sealed(raw), back(size), decoded(raw + 3);
  std::vector<unsigned char> text(base64_encoded_size(raw) + 1);
  RAND_bytes(sealed.data(), 12);
  for (auto _ : state) {
    int len = 0;
    unsigned char* nonce = sealed.data();
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(e, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(e, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(e, sealed.data() + 12, &len, reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(size));
    EVP_EncryptFinal_ex(e, sealed.data() + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + size);
    EVP_CIPHER_CTX_free(e);
    const int text_len = EVP_EncodeBlock(text.data(), sealed.data(), static_cast<int>(raw));
    benchmark::DoNotOptimize(EVP_DecodeBlock(decoded.data(), text.data(), text_len));
    std::memcpy(tag, decoded.data() + 12 + size, 16);
    EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(d, EVP_aes_256_gcm(), nullptr, key, decoded.data());
    EVP_DecryptUpdate(d, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(d, back.data(), &len, decoded.data() + 12, static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(d, back.data() + len, &len) != 1) state.SkipWithError("floor did not authenticate");
    EVP_CIPHER_CTX_free(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * 2));
}
BENCHMARK(BM_FloorSealOpen)->Arg(256)->Arg(4096)->Arg(65536)->Arg(262144);

// Prints each shell/raw pair as a ratio after the usual console report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("BM_ShellHandshake", "BM_RawEcdhHkdf");
    ratio("BM_ShellHandshake", "BM_RawPointMulHkdf");
    for (const char* size : {"256", "4096", "65536", "262144"}) {
      ratio(std::string("BM_ShellSealOpen/") + size, std::string("BM_RawGcmSealOpen/") + size);
    }
    for (const char* size : {"256", "4096", "65536", "262144"}) {
      ratio(std::string("BM_ShellSealOpen/") + size, std::string("BM_FloorSealOpen/") + size);
    }
  }

 private:
  void ratio(const std::string& shell, const std::string& raw) {
    auto a = times_.find(shell), b = times_.find(raw);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("ratio %s / %s = %.2f\n", shell.c_str(), raw.c_str(), a->second / b->second);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
