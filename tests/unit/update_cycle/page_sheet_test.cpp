// Runs the page's update sheet under Node (the same engine family the page targets needs no
// browser for these checks): see update_sheet_page.mjs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

TEST(PageUpdateSheet, EventFilterGateReasonsAndAnswers) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string cmd = std::string("node ") + VARNOCK_SOURCE_DIR "/tests/unit/update_cycle/update_sheet_page.mjs " +
                          VARNOCK_SOURCE_DIR "/page/src 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("update sheet page checks passed"), std::string::npos) << out;
}
