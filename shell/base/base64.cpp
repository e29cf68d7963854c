#include "base/base64.h"

#include <array>
#include <cstring>

namespace varnock {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// Two characters per 12 bits, so a group of three bytes takes two look-ups.
struct PairTable {
  char pairs[4096][2];
};
constexpr PairTable make_pairs() {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) {
    t.pairs[i][0] = kAlphabet[i >> 6];
    t.pairs[i][1] = kAlphabet[i & 63];
  }
  return t;
}
constexpr PairTable kPairs = make_pairs();

}  // namespace

void base64_encode_to(const std::uint8_t* in, std::size_t size, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, kPairs.pairs[v >> 12], 2);
    std::memcpy(out + 2, kPairs.pairs[v & 0xFFF], 2);
    out += 4;
  }
  const std::size_t rest = size - i;
  if (rest != 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out(base64_encoded_size(size), '\0');
  base64_encode_to(data, size, out.data());
  return out;
}

std::optional<std::size_t> base64_decode_to(std::string_view text, std::uint8_t* out) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  const char* in = text.data();
  std::uint8_t* p = out;
  const std::size_t full = text.size() - 4;
  for (std::size_t i = 0; i < full; i += 4) {
    const auto a = kTable[static_cast<unsigned char>(in[i])];
    const auto b = kTable[static_cast<unsigned char>(in[i + 1])];
    const auto c = kTable[static_cast<unsigned char>(in[i + 2])];
    const auto d = kTable[static_cast<unsigned char>(in[i + 3])];
    if ((a | b | c | d) < 0) return std::nullopt;  // also catches "=" before the last group
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    p[0] = static_cast<std::uint8_t>(v >> 16);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v);
    p += 3;
  }
  // The last group: padding allowed here only.
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (k >= 4 - pad) {
      v <<= 6;
      continue;
    }
    const auto d = kTable[static_cast<unsigned char>(in[full + k])];
    if (d < 0) return std::nullopt;
    v = (v << 6) | static_cast<std::uint32_t>(d);
  }
  // Non-zero unused bits would let two texts decode to the same bytes.
  if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
  if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
  *p++ = static_cast<std::uint8_t>(v >> 16);
  if (pad < 2) *p++ = static_cast<std::uint8_t>(v >> 8);
  if (pad < 1) *p++ = static_cast<std::uint8_t>(v);
  return static_cast<std::size_t>(p - out);
}

std::optional<Bytes> base64_decode(std::string_view text) {
  Bytes out(text.size() / 4 * 3);
  auto size = base64_decode_to(text, out.data());
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

}  // namespace varnock
