#include "base/json.h"

#include <gtest/gtest.h>

namespace varnock {
namespace {

TEST(StrictJson, RefusesWhatLenientReadersAccept) {
  struct Case { std::string text; bool ok; };
  const Case cases[] = {
      {R"({"a":1})", true},
      {"\xEF\xBB\xBF{}", false},               // BOM
      {std::string("{\"a\":\"\0\"}", 9), false},  // embedded NUL
      {R"({"a":1,"a":2})", false},             // duplicate key
      {R"({"a":{"b":1,"b":1}})", false},       // duplicate key, nested
      {R"([{"a":1},{"a":2}])", true},          // same key in sibling objects
      {"{} {}", false},                        // two values
      {"", false},
      {"  7  ", true},
      {"[1,]", false},
      {"/*c*/1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(StrictJson, NestingLimit) {
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_strict(nest(256)).has_value());
  EXPECT_FALSE(parse_json_strict(nest(257)).has_value());
  EXPECT_FALSE(parse_json_strict(nest(100000)).has_value());
}

// The shell's one-pass reader must answer exactly as the library's reader under the same rules:
// the same refusals and the same values, numbers of the same kind included.
TEST(StrictJson, OwnReaderAndLibraryReaderAgree) {
  const std::string texts[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"":""})", " \t\r\n[ 1 , 2 ]\n", "7", "-0", "0", "-1",
      "9223372036854775807", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "1.5", "-0.0", "1e5", "1E+5", "1e-5", "2.5e-400", "1e400", "-1e400",
      "4.9406564584124654e-324", "0.1", "1.7976931348623157e308", "123456789012345678901234567890", "01", "1.",
      ".5", "+1", "-", "1e", "1e+", "0x10", "NaN", "Infinity", "tru", "true ", "nul", "falsey",
      R"("plain")", R"("esc \" \\ \/ \b \f \n \r \t")", R"("\u00e9\u0000\u20AC\uD83D\uDE00")", R"("\uD83D")",
      R"("\uDE00")", R"("\uD83D\u0041")", R"("\uD83Dx")", R"("\u12")", R"("\u12G4")", R"("\x41")", R"("\a")",
      "\"caf\xC3\xA9 \xE5\xA4\xA7\xE4\xBC\x9A \xF0\x9F\x80\x84\"", "\"\xC3\"", "\"\xC0\x80\"", "\"\xE0\x80\x80\"",
      "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"", "\"\x80\"", "\"\xEF\xBF\xBF\"",
      "\"tab\tinside\"", "\"line\ninside\"", "\"\x7F\"", R"("unterminated)", R"({"a" 1})", R"({"a":1,})",
      R"({,"a":1})", R"({"a":1 "b":2})", R"({a:1})", R"({"a":1}})", R"([1 2])", "[", "]", "{", "}", "[[]]",
      R"({"k":{"k":{"k":[]}}})", R"({"dup":1,"x":{"dup":2},"dup":3})", R"([{"a":1,"a":1}])",
      std::string(40, '[') + std::string(40, ']'), std::string(5, '[') + std::string(4, ']'),
      "\"" + std::string(100, 'x') + "\\n" + std::string(37, 'y') + "\"", "{\"long\":\"" + std::string(5000, 'z') + "\"}",
  };
  auto same = [](const std::optional<Json>& a, const std::optional<Json>& b) {
    return a.has_value() == b.has_value() && (!a || (*a == *b && to_json_text(*a) == to_json_text(*b)));
  };
  for (const std::string& text : texts) {
    EXPECT_TRUE(same(parse_json_strict(text), parse_json_strict_by_library(text))) << text;
    for (std::size_t depth : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      EXPECT_TRUE(same(parse_json_strict(text, depth), parse_json_strict_by_library(text, depth)))
          << text << " at depth " << depth;
    }
  }
}

TEST(StrictJson, CompactSortedOutput) {
  auto v = parse_json_strict(R"({"b":1,"a":[true,null],"B":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json_text(*v), R"({"B":"x","a":[true,null],"b":1})");
}

}  // namespace
}  // namespace varnock
