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

TEST(StrictJson, CompactSortedOutput) {
  auto v = parse_json_strict(R"({"b":1,"a":[true,null],"B":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json_text(*v), R"({"B":"x","a":[true,null],"b":1})");
}

}  // namespace
}  // namespace varnock
