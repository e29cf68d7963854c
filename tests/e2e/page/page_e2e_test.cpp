// The shell serving the test page under Xvfb: its scripts, worker and module run under the served
// policy; what the policy refuses never reaches the network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/report_listener.h"
#include "support/shell_harness.h"

namespace {

using namespace std::chrono_literals;
using varnock::testing::HttpReply;
using varnock::testing::HttpRequest;

// The page's backend: records every request target, answers each with 200, and keeps the body of
// the page's report.
class Backend {
 public:
  Backend() : listener_([this](const HttpRequest& r) { return answer(r); }) {}
  bool listen() { return listener_.listen(VARNOCK_BACKEND_PORT); }

  std::optional<std::string> wait_report(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return report_.has_value(); });
    return report_;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  HttpReply answer(const HttpRequest& request) {
    std::lock_guard lock(mu_);
    if (request.method == "OPTIONS") return {204};
    targets_.push_back(request.target);
    if (request.target == "/report") {
      report_ = request.body;
      cv_.notify_all();
    }
    return {200, "{}"};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> targets_;
  std::optional<std::string> report_;
  varnock::testing::ReportListener listener_;  // last: stops before what it fills goes away
};

bool has_violation(const varnock::Json& report, const std::string& directive, const std::string& blocked_prefix) {
  for (const auto& v : report["violations"]) {
    if (v.value("directive", "") == directive && v.value("blocked", "").rfind(blocked_prefix, 0) == 0) return true;
  }
  return false;
}

TEST(ServedPage, PolicyAllowsThePagesOwnCodeAndRefusesTheRest) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
  Backend backend;
  ASSERT_TRUE(backend.listen()) << "port " << VARNOCK_BACKEND_PORT << " is taken";
  std::optional<std::string> text;
  std::string state;
  {
    varnock::testing::XServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    varnock::testing::ShellProcess shell(x, {.binary = VARNOCK_PAGE_SHELL, .control = false});
    text = varnock::testing::wait_while_running(shell, varnock::testing::kStartLimit,
                                                [&](std::chrono::milliseconds slice) { return backend.wait_report(slice); });
    if (!text) state = shell.state_text();
  }
  ASSERT_TRUE(text.has_value()) << "the page never reported: " << state;
  std::optional<varnock::Json> parsed = varnock::parse_json_strict(*text);
  ASSERT_TRUE(parsed.has_value()) << *text;
  const varnock::Json& r = *parsed;
  SCOPED_TRACE(r.dump());
  const std::string origin = "http://127.0.0.1:" + std::to_string(VARNOCK_BACKEND_PORT);

  // The page's own scripts, its worker and its module run; string-to-code does not.
  EXPECT_EQ(r["mainScript"], "ran");
  EXPECT_EQ(r["engineProbe"], "5");
  EXPECT_EQ(r["evalProbe"], "refused");
  // Object.prototype is frozen before the page's scripts.
  EXPECT_EQ(r["prototypeProbe"], "frozen");
  EXPECT_EQ(r["shadowByAssignment"], "throws");
  EXPECT_EQ(r["shadowByDefinition"], "own own");
  // No backend folder is a script source, the embed-assets folder included.
  EXPECT_EQ(r["embedAssetsScript"], "failed");
  EXPECT_EQ(r["otherFolderScript"], "failed");
  EXPECT_TRUE(has_violation(r, "script-src-elem", origin + "/storage/v1/object/public/embed-assets/"));
  EXPECT_TRUE(has_violation(r, "script-src-elem", origin + "/storage/v1/object/public/other/"));
  // Connections: the backend and the local service, nothing else.
  EXPECT_EQ(r["backendFetch"], "ok 200");
  EXPECT_EQ(r["localServiceFetch"].get<std::string>().rfind("ok ", 0), 0u);
  EXPECT_EQ(r["otherHostFetch"], "failed");
  EXPECT_TRUE(has_violation(r, "connect-src", "http://localhost:"));
  // Images: data: addresses, not blob: ones, even though the document's own policy names blob:.
  EXPECT_EQ(r["dataImage"], "loaded");
  EXPECT_EQ(r["blobImage"], "failed");
  EXPECT_TRUE(has_violation(r, "img-src", "blob"));

  for (const std::string& target : backend.targets()) {
    EXPECT_EQ(target.find("probe.js"), std::string::npos) << "a refused script reached the network";
    EXPECT_EQ(target.find("elsewhere"), std::string::npos);
  }
}

}  // namespace
