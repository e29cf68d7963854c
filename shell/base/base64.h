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

std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const Bytes& bytes) { return base64_encode(bytes.data(), bytes.size()); }
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Answers none for any text that is not canonical padded base64.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace varnock
