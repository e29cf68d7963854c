#pragma once
// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4). Reading is strict: the
// length must be a multiple of four, padding only at the end, and the unused bits of the last
// character must be zero, so every byte string has exactly one accepted text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock {

using Bytes = std::vector<std::uint8_t>;

// The length of the text for `size` bytes.
constexpr std::size_t base64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes the text of `size` bytes to `out` (base64_encoded_size(size) characters). The two may share
// storage when the bytes sit at the very end of the text's place (in + size == out + encoded size):
// each group is read before its characters are written.
void base64_encode_to(const std::uint8_t* in, std::size_t size, char* out);

std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const Bytes& bytes) { return base64_encode(bytes.data(), bytes.size()); }
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Decodes canonical padded base64 into `out` (room for text.size() / 4 * 3 bytes) and answers the
// number of bytes; none for any other text, with `out` then holding anything. `out` may be the
// text's own storage or lie before it.
std::optional<std::size_t> base64_decode_to(std::string_view text, std::uint8_t* out);

// Answers none for any text that is not canonical padded base64.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace varnock
