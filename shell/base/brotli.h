#pragma once
// Brotli decoding (RFC 7932) for the streams the program carries compressed.
#include <optional>
#include <string>
#include <string_view>

namespace varnock {

// The whole decompressed content of exactly one stream; none when the stream is damaged, truncated
// or followed by extra bytes. The output buffer starts at the compressed size and grows as needed.
std::optional<std::string> brotli_decompress(std::string_view stream);

}  // namespace varnock
