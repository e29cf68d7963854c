// The small-order forgeries of the attack table are real: a verifier that checks only the
// equation (OpenSSL's Ed25519) accepts them, so only the strict verifier keeps them out.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/ed25519.h"
#include "support/release_builder.h"
#include "updater/catalog.h"

namespace varnock::updater {
namespace {

bool openssl_accepts(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& sig,
                     const std::vector<std::uint8_t>& message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = pkey != nullptr && ctx != nullptr &&
                  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

struct Parts {
  std::vector<std::uint8_t> message, signature;
};

Parts parts_of(const std::string& catalog) {
  const Envelope e = *deserialize_envelope(catalog);
  return {catalog_signed_message(*base64_decode(e.payload)), *base64_decode(e.signature)};
}

TEST(SmallOrderForgeries, PassAnEquationOnlyVerifierAndFailTheStrictOne) {
  const UpdateLane lane = testing::test_lane();
  const Offer offer = testing::make_release(lane, 1800000000).offer;
  const auto test_key = *base64_decode(testing::kTestPublicKey);

  const Parts r_forgery = parts_of(testing::small_order_r_forgery(offer));
  EXPECT_TRUE(openssl_accepts(test_key, r_forgery.signature, r_forgery.message));

  const auto key_forgery = testing::small_order_key_forgery(offer);
  const Parts k = parts_of(key_forgery.catalog);
  const auto small_key = *base64_decode(key_forgery.public_key_base64);
  EXPECT_TRUE(openssl_accepts(small_key, k.signature, k.message));

  Ed25519PublicKey key{};
  Ed25519Signature sig{};
  std::copy(test_key.begin(), test_key.end(), key.begin());
  std::copy(r_forgery.signature.begin(), r_forgery.signature.end(), sig.begin());
  EXPECT_FALSE(ed25519_verify(key, sig, r_forgery.message));
  std::copy(small_key.begin(), small_key.end(), key.begin());
  std::copy(k.signature.begin(), k.signature.end(), sig.begin());
  EXPECT_FALSE(ed25519_verify(key, sig, k.message));
  EXPECT_TRUE(ed25519_is_curve_point(key));  // on the curve, only of small order

  // A proper signature passes both.
  const Parts proper = parts_of(testing::signed_catalog(offer));
  EXPECT_TRUE(openssl_accepts(test_key, proper.signature, proper.message));
  std::copy(test_key.begin(), test_key.end(), key.begin());
  std::copy(proper.signature.begin(), proper.signature.end(), sig.begin());
  EXPECT_TRUE(ed25519_verify(key, sig, proper.message));
}

}  // namespace
}  // namespace varnock::updater
