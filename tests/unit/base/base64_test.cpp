#include "base/base64.h"

#include <gtest/gtest.h>

namespace varnock {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
}

// The channel encodes its sealed bytes where they lie, at the end of the text's own place, and
// decodes a line over itself.
TEST(Base64, EncodesAndDecodesInPlace) {
  for (std::size_t n = 0; n <= 70; ++n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
    const std::string expected = base64_encode(bytes);
    std::string place(base64_encoded_size(n), '?');
    std::copy(bytes.begin(), bytes.end(), place.end() - static_cast<std::ptrdiff_t>(n));
    base64_encode_to(reinterpret_cast<const std::uint8_t*>(place.data() + place.size() - n), n, place.data());
    EXPECT_EQ(place, expected) << n;
    auto size = base64_decode_to(place, reinterpret_cast<std::uint8_t*>(place.data()));
    ASSERT_TRUE(size) << n;
    EXPECT_EQ(Bytes(place.begin(), place.begin() + static_cast<std::ptrdiff_t>(*size)), bytes) << n;
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  const char* refused[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set with one pad
      "Z===",      // too much padding
      "Zg==Zg==",  // padding in the middle
      "Zm9v\n",    // white space
      "Zm-v",      // URL-safe alphabet
      "Zm_v",
      "Zm9v====",
      "=Zm9",
  };
  for (const char* text : refused) EXPECT_FALSE(base64_decode(text)) << text;
}

}  // namespace
}  // namespace varnock
