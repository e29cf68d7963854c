#include "base/brotli.h"

#include <gtest/gtest.h>

#include "config/page_files.h"
#include "support/fixture_page.h"

namespace varnock {
namespace {

TEST(Brotli, WholeStreamsOnly) {
  std::string_view stream = config::find_page_entry(testing::fixture_page_source(), "/index.html")->data;
  std::optional<std::string> whole = brotli_decompress(stream);
  ASSERT_TRUE(whole.has_value());
  EXPECT_GT(whole->size(), stream.size());  // the buffer had to grow past the compressed size
  EXPECT_NE(whole->find("<!doctype html>"), std::string::npos);

  EXPECT_EQ(brotli_decompress(std::string_view("\x06", 1)), std::string());  // the empty file
  EXPECT_FALSE(brotli_decompress("").has_value());
  EXPECT_FALSE(brotli_decompress(stream.substr(0, stream.size() - 1)).has_value());
  EXPECT_FALSE(brotli_decompress(std::string(stream) + '\0').has_value());
  EXPECT_FALSE(brotli_decompress("not brotli at all").has_value());
}

}  // namespace
}  // namespace varnock
