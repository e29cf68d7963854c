// The page of the real shell posting to its local service routes.
#include <gtest/gtest.h>

#include "support/shell_harness.h"

namespace varnock::testing {
namespace {

// A page-side POST; answers {status, body}.
std::string post(const std::string& route, const std::string& body_expression) {
  // Builds the JavaScript the page runs: a text/plain POST to the route on the local scheme,
  // returning the status and the raw body text, so callers compare bodies as strings. The body
  // expression is pasted in as script source, so "'not json'" arrives as that literal string.
  return "const r = await fetch('ravaradidira://localhost/" + route +
         "', {method: 'POST', headers: {'Content-Type': 'text/plain'}, body: " + body_expression +
         "}); return {status: r.status, body: await r.text()};";
}

class LocalSchemeE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x.ok()) << "Xvfb did not start"; }

  // Finds the window labelled "main" in the shell's window list and returns null Json when there
  // is none, which makes the later field checks fail instead of ending the test.
  Json window_state(ShellProcess& shell) {
    auto windows = shell.windows();
    EXPECT_TRUE(windows.ok());
    for (const auto& w : *windows)
      if (w["label"] == "main") return w;
    return nullptr;
  }

  XServer x;
};

TEST_F(LocalSchemeE2E, WindowCommandsChangeTheRealWindow) {
  ShellProcess shell(x, {.binary = VARNOCK_LOCAL_SCHEME_SHELL});
  ASSERT_TRUE(shell.loaded().ok());

  struct Step {
    const char* command;
    bool borderless, fullscreen;
  };
  // Each step lists the window flags expected after its command, so they build on each other: the
  // second toggle of either flag returns the window to its plain state, and "state" only reads.
  const Step steps[] = {
      {"state", false, false},
      {"toggleFullscreen", false, true},
      {"toggleFullscreen", false, false},
      {"toggleBorderless", true, false},
      {"toggleBorderless", false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    auto r = shell.eval("main", post("window", std::string("JSON.stringify({command: '") + s.command + "'})"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["status"], 200);
    // The body is compared as text against this object's dump, so the route's reply must match it
    // key for key and in the same order.
    Json expected{{"data", {{"borderless", s.borderless}, {"fullscreen", s.fullscreen}}}, {"ok", true}};
    EXPECT_EQ((*r)["body"], expected.dump());
    Json state = window_state(shell);
    EXPECT_EQ(state["fullscreen"], s.fullscreen);
    // A decorated window is the opposite of a borderless one.
    EXPECT_EQ(state["decorated"], !s.borderless);
  }

  EXPECT_EQ(shell.stop(), 0);

  const std::string err = shell.stderr_text();
  EXPECT_NE(err.find("window_services/window: state -> ok=true\n"), std::string::npos) << err;
  EXPECT_NE(err.find("window_services/window: toggleFullscreen -> ok=true\n"), std::string::npos) << err;
  EXPECT_NE(err.find("window_services/window: toggleBorderless -> ok=true\n"), std::string::npos) << err;
}

TEST_F(LocalSchemeE2E, RoutesAnswerAsTheRouteTableSays) {
  ShellProcess shell(x, {.binary = VARNOCK_LOCAL_SCHEME_SHELL});
  ASSERT_TRUE(shell.loaded().ok());
  struct Case {
    std::string route, body;
    int status;
    std::string reply;
  };
  // Bodies of 4097 spaces get 404 from both routes, but the window route answers "null" and wifi
  // answers nothing. A body that is not JSON reaches the window route as an empty command name.
  const Case cases[] = {
      {"wifi", "'not json'", 200, R"({"error":"The Wi-Fi request could not be read.","ok":false})"},
      {"window", "'not json'", 200, R"({"error":"Unknown window command .","ok":false})"},
      {"save-asset", "JSON.stringify({asset: 'other.zip'})", 200,
       R"({"error":"Varnock cannot save that file.","ok":false})"},
      // This page bundles no plugin archive.
      {"save-asset", "JSON.stringify({asset: 'OstrelClubOperationsPlugin.zip'})", 200,
       R"({"error":"Varnock could not find the bundled WordPress plugin.","ok":false})"},
      {"window", "' '.repeat(4097)", 404, "null"},
      {"wifi", "' '.repeat(4097)", 404, ""},
      {"nothing", "'{}'", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    auto r = shell.eval("main", post(c.route, c.body));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["status"], c.status);
    EXPECT_EQ((*r)["body"], c.reply);
  }
  EXPECT_EQ(shell.stop(), 0);
  const std::string err = shell.stderr_text();
  // The log line shows the empty command taken from the unreadable wifi body, with wifi reported
  // as null.
  EXPECT_NE(err.find("local_network/wifi:  -> ok=false wifi=null\n"), std::string::npos) << err;
  EXPECT_NE(err.find("window_services/save-asset: other.zip -> ok=false\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace varnock::testing
