#include "base/base64.h"

#include <array>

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

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out((size + 2) / 3 * 4, '\0');
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  const std::size_t rest = size - i;
  if (rest != 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out(text.size() / 4 * 3 - pad);
  std::uint8_t* p = out.data();
  const std::size_t full = text.empty() ? 0 : text.size() - 4;
  std::size_t i = 0;
  for (; i < full; i += 4) {
    const auto a = kTable[static_cast<unsigned char>(text[i])];
    const auto b = kTable[static_cast<unsigned char>(text[i + 1])];
    const auto c = kTable[static_cast<unsigned char>(text[i + 2])];
    const auto d = kTable[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) < 0) return std::nullopt;  // also catches "=" before the last group
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    *p++ = static_cast<std::uint8_t>(v >> 16);
    *p++ = static_cast<std::uint8_t>(v >> 8);
    *p++ = static_cast<std::uint8_t>(v);
  }
  if (text.empty()) return out;
  // The last group: padding allowed here only.
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (k >= 4 - static_cast<int>(pad)) {
      v <<= 6;
      continue;
    }
    const auto d = kTable[static_cast<unsigned char>(text[i + k])];
    if (d < 0) return std::nullopt;
    v = (v << 6) | static_cast<std::uint32_t>(d);
  }
  // Non-zero unused bits would let two texts decode to the same bytes.
  if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
  if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
  *p++ = static_cast<std::uint8_t>(v >> 16);
  if (pad < 2) *p++ = static_cast<std::uint8_t>(v >> 8);
  if (pad < 1) *p++ = static_cast<std::uint8_t>(v);
  return out;
}

}  // namespace varnock
