#pragma once
// The few Unicode rules the page commands need: code points of a UTF-8 text and White_Space.
#include <string>
#include <string_view>

namespace varnock::services {

// Invalid sequences decode to U+FFFD, one per offending byte.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
bool is_valid_utf8(std::string_view text);
// The Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace varnock::services
