#include "base/key_file.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace varnock {
namespace {

constexpr KeyFileCost kCheap{1, 8192};

Ed25519KeyPair pair_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return ed25519_key_pair_from_seed(seed);
}

TEST(KeyFile, SealsAndOpensWithThePassphraseOnly) {
  const Ed25519KeyPair pair = pair_from(7);
  auto sealed = seal_key(pair, "passphrase one", kCheap);
  ASSERT_TRUE(sealed);
  const std::string text = write_key_file(*sealed);
  auto read = parse_key_file(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(write_key_file(*read), text);
  EXPECT_EQ(read->cost, kCheap);
  auto opened = open_key(*read, "passphrase one");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->public_key, pair.public_key);
  EXPECT_EQ(opened->secret_key, pair.secret_key);
  EXPECT_FALSE(open_key(*read, "passphrase two"));
  EXPECT_FALSE(open_key(*read, ""));
}

// What the file says about the key and its cost is bound to the sealed seed: changed, it no longer opens.
TEST(KeyFile, AChangedHeaderDoesNotOpen) {
  auto sealed = seal_key(pair_from(7), "p", kCheap);
  ASSERT_TRUE(sealed);
  SealedKey other_public = *sealed;
  other_public.public_key = pair_from(8).public_key;
  EXPECT_FALSE(open_key(other_public, "p"));
  SealedKey other_cost = *sealed;
  other_cost.cost.opslimit = 2;
  EXPECT_FALSE(open_key(other_cost, "p"));
  SealedKey other_salt = *sealed;
  other_salt.salt[0] ^= 1;
  EXPECT_FALSE(open_key(other_salt, "p"));
}

TEST(KeyFile, ReadsOnlyItsOwnExactForm) {
  auto sealed = seal_key(pair_from(7), "p", kCheap);
  ASSERT_TRUE(sealed);
  const std::string good = write_key_file(*sealed);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string bad[] = {
      "",
      good.substr(0, good.size() - 1),                               // no final line feed
      good + "\n",                                                   // anything after
      replaced("varnock-release-key v1", "varnock-release-key v2"),  // another version
      replaced("opslimit=1", "opslimit=01"),
      replaced("opslimit=1", "opslimit=-1"),
      replaced("opslimit=1", "opslimit=11"),                         // beyond the cost bounds
      replaced("memlimit=8192", "memlimit=8191"),
      replaced("memlimit=8192", "memlimit=99999999999999999999999"),
      replaced("memlimit=8192", "memlimit=2147483648"),
      replaced("salt ", "salt  "),
      replaced("\nnonce ", "\r\nnonce "),
      "\xEF\xBB\xBF" + good,
      good + std::string(kMaxKeyFileBytes, 'x'),
  };
  for (const std::string& text : bad) EXPECT_FALSE(parse_key_file(text)) << text;
}

TEST(KeyFile, TheDefaultCostIsWithinTheBoundsAFileMayAsk) {
  EXPECT_TRUE(is_sane_key_file_cost(default_key_file_cost()));
  EXPECT_GE(default_key_file_cost().memlimit, std::uint64_t{64} << 20);
}

TEST(KeyFile, GeneratedPairsDiffer) {
  EXPECT_NE(ed25519_generate_key_pair().public_key, ed25519_generate_key_pair().public_key);
}

}  // namespace
}  // namespace varnock
