/*
 * Drives handle_local_request through fake route handlers, then checks the status, headers and
 * body of the one response it gives. The handlers record each call, each body reading they are
 * handed and each diagnostic line. The fixture's send builds a request from the main window, which
 * comes from an application document unless a test names another document. It also expects exactly
 * one answer. The tests cover preflight, routing and per-route body limits, reply serialisation,
 * the format of diagnostic lines, the one body reading the Wi-Fi routes share, the refusal of
 * other senders, and serve_local_scheme answering asynchronously.
 */
#include "app/local_scheme.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/fake/fake_app.h"

namespace varnock::app {
namespace {

using platform::SchemeRequest;
using platform::SchemeResponse;

// Every routed POST answer carries these headers, a 200 or a 404 alike, as RoutingTable and
// ForeignSendersAreRefusedWithoutALine check.
const platform::Headers kJsonHeaders{{"Content-Type", "application/json"},
                                     {"Access-Control-Allow-Origin", "*"},
                                     {"Cache-Control", "no-store"}};
// The 204 answer to any OPTIONS request carries these; they allow only POST and a Content-Type
// request header.
const platform::Headers kPreflightHeaders{{"Access-Control-Allow-Origin", "*"},
                                          {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                                          {"Access-Control-Allow-Headers", "Content-Type"}};

// Routes a request through handlers that record what reached them.
class LocalSchemeTest : public ::testing::Test {
 protected:
  // Each handler records a summary and returns the fixture's reply field as it stands at call
  // time, so a test can set window_reply, wifi_reply or judges_reply before send.
  LocalSchemeTest() {
    handlers.window_services = [this](const platform::AppHandle&, const std::string& label,
                                      std::string_view path, const Json& body) {
      // The body is recorded as its JSON text, so a body the router could not read shows as null,
      // as in the 4096-space window case.
      calls.push_back("window " + label + " " + std::string(path) + " " + to_json_text(body));
      return window_reply;
    };
    handlers.wifi = [this](std::string_view body, std::optional<Json> value) {
      values.push_back(std::move(value));
      // Only the first 40 bytes go into the record, which keeps 4096-byte bodies short in the log;
      // substr clamps shorter bodies.
      calls.push_back("wifi " + std::string(body.substr(0, 40)));
      return wifi_reply;
    };
    handlers.judges = [this](std::string_view body, std::optional<Json> value) {
      values.push_back(std::move(value));
      // Only the size is recorded, which lets RoutingTable confirm that all 1048576 bytes of a
      // judges body arrived.
      calls.push_back("judges " + std::to_string(body.size()));
      return judges_reply;
    };
    handlers.diagnostic = [this](const std::string& line) { lines.push_back(line); };
    // With position 0, rfind is a starts-with test, so any URL beginning with this prefix counts
    // as an application document here; ForeignSendersAreRefusedWithoutALine swaps in the product's
    // rule instead.
    handlers.is_app_document = [](const std::string& url) {
      return url.rfind("varnock-app://localhost/", 0) == 0;
    };
  }

  // Sends one request and returns its response. The response must arrive before
  // handle_local_request returns, because got is read right after the call.
  SchemeResponse send(std::string method, std::string uri, std::string body = {},
                      platform::Headers headers = {}, std::string document = "varnock-app://localhost/index.html") {
    int answers = 0;
    SchemeResponse got;
    SchemeRequest req{std::move(method), std::move(uri), std::move(headers), std::move(body), "main",
                      std::move(document)};
    handle_local_request(LocalRequestJob{nullptr, "main", std::move(req),
                                         [&](SchemeResponse r) {
                                           ++answers;
                                           got = std::move(r);
                                         }},
                         handlers);
    // Exactly one answer is required: with none, got would stay default-constructed, and with two
    // the later one would overwrite the first.
    EXPECT_EQ(answers, 1);
    return got;
  }

  LocalHandlers handlers;
  std::vector<std::string> calls;
  std::vector<std::optional<Json>> values;  // what the Wi-Fi routes were handed as the body's reading
  std::vector<std::string> lines;
  // These are the default replies; a test overwrites them to choose what a handler returns.
  LocalReply window_reply = ok_reply(Json{{"borderless", false}, {"fullscreen", true}});
  LocalReply wifi_reply = ok_reply(Json{{"wifi", true}});
  LocalReply judges_reply = ok_reply(Json{{"requests", Json::array()}});
};

// OPTIONS is answered with 204 and the preflight headers for any path, including the bare host,
// and it reaches no handler and logs no line.
TEST_F(LocalSchemeTest, PreflightForAnyPath) {
  for (const char* uri : {"ravaradidira://localhost/window", "ravaradidira://localhost/nothing",
                          "ravaradidira://localhost"}) {
    SchemeResponse r = send("OPTIONS", uri);
    EXPECT_EQ(r.status, 204) << uri;
    EXPECT_EQ(r.headers, kPreflightHeaders);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(lines.empty());
}

// Only POST reaches handlers. The path must match exactly once the query and fragment are dropped,
// so case and a trailing slash both count. The cases trace the body limits: /window and
// /save-asset take 4096 bytes and answer 404 with body null at 4097; /wifi takes 4096 and answers
// 404 with an empty body at 4097; /judges takes 1048576.
TEST_F(LocalSchemeTest, RoutingTable) {
  const std::string big_window(4096, ' ');
  struct Case {
    std::string method, uri, body;
    int status;
    std::string response_body;  // "*" = the handler's reply
    std::string call;           // prefix of the recorded handler call, empty for none
  };
  const Case cases[] = {
      {"GET", "ravaradidira://localhost/window", "", 404, "", ""},
      {"PUT", "ravaradidira://localhost/wifi", "{}", 404, "", ""},
      {"POST", "ravaradidira://localhost/nothing", "{}", 404, "", ""},
      {"POST", "ravaradidira://localhost/window?x=1", "{\"command\":\"state\"}", 200, "*", "window main /window"},
      {"POST", "ravaradidira://localhost/window#f", "{}", 200, "*", "window main /window"},
      {"POST", "ravaradidira://localhost/window/", "{}", 404, "", ""},
      {"POST", "ravaradidira://localhost/Window", "{}", 404, "", ""},
      {"POST", "ravaradidira://localhost/windows", "{}", 404, "", ""},
      {"POST", "ravaradidira://localhost/save-asset", "{\"asset\":\"x\"}", 200, "*", "window main /save-asset"},
      {"POST", "ravaradidira://localhost/window", big_window, 200, "*", "window main /window null"},
      {"POST", "ravaradidira://localhost/window", big_window + " ", 404, "null", ""},
      {"POST", "ravaradidira://localhost/save-asset", big_window + " ", 404, "null", ""},
      {"POST", "ravaradidira://localhost/wifi", std::string(4096, ' '), 200, "*", "wifi"},
      {"POST", "ravaradidira://localhost/wifi", std::string(4097, ' '), 404, "", ""},
      {"POST", "ravaradidira://localhost/judges", std::string(1048576, ' '), 200, "*", "judges 1048576"},
      {"POST", "ravaradidira://localhost/judges", std::string(1048577, ' '), 404, "", ""},
      {"POST", "ravaradidira://localhost", "{}", 404, "", ""},
  };
  for (const auto& c : cases) {
    calls.clear();
    lines.clear();
    SchemeResponse r = send(c.method, c.uri, c.body);
    SCOPED_TRACE(c.method + " " + c.uri + " (" + std::to_string(c.body.size()) + " bytes)");
    EXPECT_EQ(r.status, c.status);
    // Even a 404 carries the JSON headers.
    EXPECT_EQ(r.headers, kJsonHeaders);
    if (c.response_body != "*") {
      EXPECT_EQ(r.body, c.response_body);
    }
    if (c.call.empty()) {
      EXPECT_TRUE(calls.empty());
      EXPECT_TRUE(lines.empty());
    } else {
      // ASSERT stops this case before calls[0] is read when the call count is wrong.
      ASSERT_EQ(calls.size(), 1u);
      // rfind at position 0 checks that the recorded call starts with the expected prefix.
      EXPECT_EQ(calls[0].rfind(c.call, 0), 0u) << calls[0];
    }
  }
}

// Replies are serialised compactly with their keys sorted, so error comes before ok, and the raw
// newline in the message comes out as an escape.
TEST_F(LocalSchemeTest, ReplyBodyIsCompactSortedJson) {
  window_reply = error_reply("Unknown window command \"x\n.");
  EXPECT_EQ(send("POST", "ravaradidira://localhost/window", "{}").body,
            R"({"error":"Unknown window command \"x\n.","ok":false})");
  // A handler's error reply still answers 200; the failure travels in the body.
  EXPECT_EQ(send("POST", "ravaradidira://localhost/window", "{\"command\":\"state\"}").status, 200);
  // fullscreen is given first here, yet the output lists borderless first, which shows the
  // sorting.
  window_reply = ok_reply(Json{{"fullscreen", true}, {"borderless", false}});
  EXPECT_EQ(send("POST", "ravaradidira://localhost/window", "{}").body,
            R"({"data":{"borderless":false,"fullscreen":true},"ok":true})");
}

// Wi-Fi, window and save-asset requests each log one line with the route, then the command or the
// asset name, then ok, and for local_network also the reply's wifi value or null. Judges requests
// log only when the body holds a non-empty command. An unreadable body logs an empty command.
TEST_F(LocalSchemeTest, DiagnosticLines) {
  struct Case {
    std::string uri, body;
    LocalReply reply;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"/wifi", R"({"command":"start"})", ok_reply(Json{{"wifi", true}}),
       {"local_network/wifi: start -> ok=true wifi=true"}},
      {"/wifi", "not json", error_reply("The Wi-Fi request could not be read."),
       {"local_network/wifi:  -> ok=false wifi=null"}},
      {"/judges", R"({"type":"judges.inbox"})", ok_reply(Json{{"requests", Json::array()}}), {}},
      {"/judges", R"({"command":""})", ok_reply(Json::object()), {}},
      {"/judges", R"({"command":"approve"})", ok_reply(Json::object()),
       {"local_network/judges: approve -> ok=true wifi=null"}},
      {"/judges", R"({"command":"wifiStart"})", ok_reply(Json{{"wifi", false}}),
       {"local_network/judges: wifiStart -> ok=true wifi=false"}},
      {"/window", R"({"command":"toggleFullscreen"})", ok_reply(Json::object()),
       {"window_services/window: toggleFullscreen -> ok=true"}},
      {"/window", "nope", error_reply("Unknown window command ."),
       {"window_services/window:  -> ok=false"}},
      {"/save-asset", R"({"asset":"OstrelClubOperationsPlugin.zip"})", ok_reply(Json{{"saved", true}}),
       {"window_services/save-asset: OstrelClubOperationsPlugin.zip -> ok=true"}},
      {"/save-asset", R"({"command":7,"asset":"a.zip"})", error_reply("Varnock cannot save that file."),
       {"window_services/save-asset: a.zip -> ok=false"}},
      // Page input cannot forge further lines.
      {"/wifi", "{\"command\":\"stop\\nlocal_network/wifi: start -> ok=true\"}", ok_reply(Json{{"wifi", false}}),
       {"local_network/wifi: stop\\nlocal_network/wifi: start -> ok=true -> ok=true wifi=false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " " + c.body);
    lines.clear();
    // The same reply is set on all three handlers, so each case needs to give only one.
    window_reply = wifi_reply = judges_reply = c.reply;
    EXPECT_EQ(send("POST", "ravaradidira://localhost" + c.uri, c.body).status, 200);
    EXPECT_EQ(lines, c.lines);
  }
}

// The body is read once: the Wi-Fi routes get the strict reading the logged command came from.
TEST_F(LocalSchemeTest, WifiRoutesGetTheRoutersOneReading) {
  // The bodies cover readable, unreadable, non-object and duplicate-key input; each must reach the
  // handler exactly as a fresh strict parse reads it.
  const std::string bodies[] = {R"({"command":"start","eventId":"e"})", "not json", R"([1,{"a":null}])",
                                R"({"command":1,"command":2})", "\xEF\xBB\xBF{}", R"({"command":"approve"} )"};
  for (const char* uri : {"/wifi", "/judges"}) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(std::string(uri) + " " + body);
      values.clear();
      EXPECT_EQ(send("POST", std::string("ravaradidira://localhost") + uri, body).status, 200);
      ASSERT_EQ(values.size(), 1u);
      // An unreadable body must arrive as an empty optional, because that is what the strict parse
      // yields for it.
      EXPECT_EQ(values[0], parse_json_strict(body));
    }
  }
}

TEST(LoggableCommand, EscapesControlsOnly) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"start", "start"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("x\x01\x1b[2Jy\x7f", 8), "x\\u0001\\u001b[2Jy\\u007f"},
      {"\xc2\x9b" "31m", "\\u009b31m"},
      {"t\xc3\xa9l\xc3\xa9 \xe5\xa4\xa7\xe4\xbc\x9a \"q\" \\", "t\xc3\xa9l\xc3\xa9 \xe5\xa4\xa7\xe4\xbc\x9a \"q\" \\"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_command(c.in), c.out) << c.in;
}

// The sending document decides whether a request is allowed; an Origin header can only refuse one.
// Only an application document with no Origin, or with the matching Origin, passes. A refusal is a
// 404 that calls no handler and logs no line.
TEST_F(LocalSchemeTest, ForeignSendersAreRefusedWithoutALine) {
  struct Case {
    std::string path;
    platform::Headers headers;
    std::string document;
    bool allowed;
  };
  const Case cases[] = {
      {"/wifi", {{"Origin", "varnock-app://localhost"}}, "varnock-app://localhost/index.html", true},
      {"/wifi", {}, "varnock-app://localhost/", true},
      {"/wifi", {{"Origin", "https://evil.example"}}, "varnock-app://localhost/", false},
      {"/judges", {{"origin", "null"}}, "varnock-app://localhost/", false},
      {"/wifi", {}, "https://evil.example/", false},
      {"/window", {{"Origin", "https://evil.example"}}, "varnock-app://localhost/", false},
      {"/save-asset", {}, "file:///tmp/page.html", false},
      {"/wifi", {}, "", false},
      // A page served on the loopback name of the old http form, with and without an Origin header
      // (a no-cors request carries none), to every route.
      {"/wifi", {}, "http://varnock-app.localhost:8123/", false},
      {"/judges", {}, "http://varnock-app.localhost:8123/", false},
      {"/window", {}, "http://varnock-app.localhost:8123/", false},
      {"/save-asset", {}, "http://varnock-app.localhost/", false},
      {"/wifi", {{"Origin", "http://varnock-app.localhost:8123"}}, "http://varnock-app.localhost:8123/", false},
      // The Origin header cannot stand in for the document.
      {"/wifi", {{"Origin", "varnock-app://localhost"}}, "http://varnock-app.localhost:8123/", false},
      {"/judges", {{"Origin", "varnock-app://localhost"}}, "about:blank", false},
      {"/wifi", {}, "about:blank", false},
      {"/wifi", {}, "varnock-app://localhost:8123/index.html", false},
      {"/wifi", {{"Origin", "varnock-app://localhost:8123"}}, "varnock-app://localhost/index.html", false},
  };
  // The product's own rule for what an application document is.
  handlers.is_app_document = default_local_handlers().is_app_document;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " from " + c.document);
    calls.clear();
    lines.clear();
    SchemeResponse r = send("POST", "ravaradidira://localhost" + c.path, R"({"command":"start"})", c.headers, c.document);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(calls.size(), 1u);
    } else {
      EXPECT_EQ(r.status, 404);
      // Window routes answer null and the others an empty body, the same as their oversize
      // refusals in RoutingTable.
      EXPECT_EQ(r.body, c.path == "/window" || c.path == "/save-asset" ? "null" : "");
      EXPECT_EQ(r.headers, kJsonHeaders);
      EXPECT_TRUE(calls.empty());
      EXPECT_TRUE(lines.empty());
    }
  }
}

// The response may come after serve_local_scheme returns, so the callback stores it under the
// mutex and the test waits up to ten seconds on the condition variable.
TEST(ServeLocalScheme, AnswersFromAThreadOfItsOwn) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<platform::SchemeResponse> got;
  serve_local_scheme(nullptr,
                     SchemeRequest{"OPTIONS", "ravaradidira://localhost/wifi", {}, {}, "main", ""},
                     [&](platform::SchemeResponse r) {
                       std::lock_guard l(mu);
                       got = std::move(r);
                       cv.notify_all();
                     });
  std::unique_lock l(mu);
  // The predicate is checked under the lock, so an answer that arrives before the wait begins is
  // still seen.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return got.has_value(); }));
  EXPECT_EQ(got->status, 204);
}

}  // namespace
}  // namespace varnock::app
