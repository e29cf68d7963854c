#pragma once
// A JSON tree that keeps what the update records' rules need and an ordinary parse loses: repeated
// member names, members in text order, and whether a number was written signed, as a fraction or
// beyond the 64-bit range.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnock::updater {

struct JsonNode {
  enum class Kind { Null, Bool, Unsigned, OtherNumber, String, Array, Object };
  // Declared so clang with libstdc++ does not instantiate the members' vectors while the type is
  // still incomplete.
  JsonNode() = default;
  Kind kind = Kind::Null;
  std::uint64_t number = 0;  // Unsigned: a whole number without sign, fraction or exponent
  std::string text;          // String
  std::vector<JsonNode> items;                             // Array
  std::vector<std::pair<std::string, JsonNode>> members;  // Object, in text order, repeats kept
};

// Exactly one JSON value with optional white space around it; no byte-order mark; nesting at most
// 256; strings valid UTF-8. None otherwise.
std::optional<JsonNode> parse_record_json(std::string_view text);

// The compact text of a tree, members in its order, strings escaped as JSON requires and their
// bytes otherwise kept: parse_record_json gives the same tree back. A Bool and an OtherNumber keep no
// value (written as false and 0); no record has either, and the release tooling never makes one.
std::string write_record_json(const JsonNode& node);

// Tree builders for writers.
JsonNode record_text(std::string text);
JsonNode record_number(std::uint64_t number);
JsonNode record_object(std::vector<std::pair<std::string, JsonNode>> members);

}  // namespace varnock::updater
