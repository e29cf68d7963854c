// Runs the page's judge-side tests under Node against the page's own modules.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Skipped unless /usr/bin/node is executable. The script runs under a 60-second timeout, with
// stderr folded into the report.
TEST(JudgesPage, InboxPollAndJudgeEffects) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "needs Node.js";
  const std::string command = std::string("timeout 60 node ") + VARNOCK_SOURCE_DIR +
                              "/tests/unit/judge_listener/page/judges_page_test.mjs " + VARNOCK_SOURCE_DIR +
                              "/page/src 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string report;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) report.append(buf, n);
  const int status = ::pclose(out);
  // Passes only on a normal exit with status 0; the report is printed otherwise.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
}
