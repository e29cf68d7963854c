#pragma once
// JSON with members in byte-wise order (std::map) and compact output; strict reading of outside
// input: no BOM, no NUL, no duplicate keys, nesting at most 256, exactly one value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnock {

using Json = nlohmann::json;

inline constexpr std::size_t kMaxJsonDepth = 256;

// Answers the value, or none when the text is not exactly one JSON value under the rules above.
// Text in the common form is read in one pass of the shell's own; anything it is not sure of goes
// to the library's reader (below), which has the last word, so both always answer alike.
std::optional<Json> parse_json_strict(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
// The library's reader under the same rules, kept for text out of the common form and for tests.
std::optional<Json> parse_json_strict_by_library(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string to_json_text(const Json& value);

// `text` as a quoted JSON string: quote, backslash and characters below U+0020 escaped, every other
// byte as it is (also usable as a script string literal).
std::string json_string_literal(std::string_view text);

}  // namespace varnock
