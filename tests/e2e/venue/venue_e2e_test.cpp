// A venue day in one run of the program: the organizer's main window starts an event's Tournament
// Wi-Fi, a player and an approved judge join, the live leaderboard opens on the projector and closes
// again, and only sign-out ends the Wi-Fi. And a page that any local program can serve on the old
// http loopback name of the application reaches neither the shell's scripts nor its routes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/loopback_http_server.h"
#include "support/shell_harness.h"
#include "support/sim_device.h"

namespace {

using namespace std::chrono_literals;
using varnock::Json;
using varnock::testing::join_tournament_request;
using varnock::testing::LoopbackHttpServer;
using varnock::testing::ShellOptions;
using varnock::testing::ShellProcess;
using varnock::testing::SimDevice;
using varnock::testing::XServer;

constexpr const char* kCore = "/src/core_host.js";

bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The accept loop sees a stop within its own idle period, apart from the connections' threads, so a
// device seeing its connection end does not yet mean the port is closed.
bool refuses_connections_within(std::uint16_t port, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
    if (!accepts_connections(port)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

class VenueDay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    shell = std::make_unique<ShellProcess>(x, ShellOptions{.binary = VARNOCK_VENUE_SHELL});
    auto loaded = shell->loaded();
    ASSERT_TRUE(loaded) << loaded.error();
    // The main window's start-up clearing has answered before the organizer acts.
    ASSERT_TRUE(shell->wait_for_line("local_network/wifi: stopAll -> ok=true wifi=false"))
        << shell->stderr_text();
  }
  void TearDown() override {
    if (HasFailure() && shell) std::fprintf(stderr, "shell stderr:\n%s\n", shell->stderr_text().c_str());
  }
  Json perform(const std::string& window, Json effect) {
    auto r = shell->call_module(window, kCore, "performCoreEffect", Json::array({effect}));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Json();
  }

  XServer x;
  std::unique_ptr<ShellProcess> shell;
};

TEST_F(VenueDay, TheLeaderboardWindowKeepsTheWifiAndSignOutEndsIt) {
  // The organizer starts the event's Wi-Fi from the main window; the judges join the advertisement.
  Json start{{"type", "floor.wifi"}, {"command", "start"}, {"eventId", "V-1"}, {"eventName", "Harbour Open"},
             {"code", "ONLINE-3"}, {"kind", "tournament"}};
  Json started = perform("main", start);
  ASSERT_EQ(started["ok"], true) << started;
  ASSERT_EQ(started["data"]["wifi"], true) << started;
  auto registered = shell->wait_for_line(R"(dnssd register (\d+) Harbour Open)");
  ASSERT_TRUE(registered) << "no registration reported";
  const auto port = static_cast<std::uint16_t>(std::stoi((*registered)[1]));
  Json judges_on = perform("main", Json{{"type", "judges.command"}, {"command", "wifiStart"}, {"eventId", "V-1"},
                                        {"organizationId", "org"}, {"sourceEventId", "V-1"},
                                        {"eventName", "Harbour Open"}, {"sessionCode", "ONLINE-3"}});
  ASSERT_EQ(judges_on["data"]["wifi"], true) << judges_on;

  // A player is told the event's code; a judge joins and is approved.
  SimDevice player;
  ASSERT_TRUE(player.connect_to("127.0.0.1", port));
  ASSERT_TRUE(player.handshake());
  ASSERT_TRUE(player.send_message(join_tournament_request("p1")));
  Json rejected = player.read_message().value_or(Json());
  EXPECT_EQ(rejected["type"], "joinRejected");
  EXPECT_EQ(rejected["varnockSessionCode"], "ONLINE-3");

  SimDevice judge;
  ASSERT_TRUE(judge.connect_to("127.0.0.1", port));
  ASSERT_TRUE(judge.handshake());
  ASSERT_TRUE(judge.send_message(Json{{"protocolVersion", 9}, {"type", "joinAsJudge"}, {"requestID", "j1"},
                                      {"judgeName", "Aiko"}, {"deviceID", "tablet-7"}}));
  EXPECT_EQ(judge.read_message().value_or(Json())["type"], "judgeAwaitingApproval");
  Json read = perform("main", Json{{"type", "judges.read"}, {"eventId", "V-1"}, {"organizationId", "org"},
                                   {"sourceEventId", "V-1"}, {"eventName", "Harbour Open"}});
  ASSERT_EQ(read["data"]["judges"].size(), 1u) << read;
  const std::string id = read["data"]["judges"][0]["id"];
  ASSERT_EQ(perform("main", Json{{"type", "judges.command"}, {"command", "approve"}, {"eventId", "V-1"},
                                 {"organizationId", "org"}, {"sourceEventId", "V-1"}, {"eventName", "Harbour Open"},
                                 {"connectionId", id}})["ok"],
            true);
  EXPECT_EQ(judge.read_message().value_or(Json())["message"],
            "Varnock approved this Judge. Penalty controls are now active.");

  const Json snapshot = Json::parse(R"({"tournamentName":"Harbour Open","activeSessionKey":"S1","tables":[1],
    "players":[{"playerID":"p1"}],
    "scoreTables":[{"tableNumber":1,"sessionKey":"S1","players":[{"playerID":"p1"}]}]})");
  auto everything_still_runs = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(shell->count_lines("dnssd withdraw"), 0u);
    EXPECT_EQ(shell->count_lines("stopAll"), 1u) << "only the main window's start-up clearing";
    EXPECT_TRUE(accepts_connections(port)) << "the listener is gone";
    // The player's connection still answers.
    ASSERT_TRUE(player.send_message(join_tournament_request("p1")));
    EXPECT_EQ(player.read_message().value_or(Json())["type"], "joinRejected") << "the player was dropped";
    ASSERT_EQ(perform("main", Json{{"type", "judges.snapshot"}, {"eventId", "V-1"}, {"snapshot", snapshot}})["ok"],
              true);
    EXPECT_TRUE(judge.read_message().value_or(Json()).contains("scoreTables")) << "no snapshot reached the judge";
    Json state = perform("main", Json{{"type", "judges.read"}, {"eventId", "V-1"}, {"organizationId", "org"},
                                      {"sourceEventId", "V-1"}, {"eventName", "Harbour Open"}});
    EXPECT_EQ(state["data"]["wifi"], true) << state;
  };

  // The organizer opens the live leaderboard on the projector: the same page, in a display window.
  ASSERT_TRUE(shell->eval("main", "window.open('/index.html'); return true;"));
  ASSERT_TRUE(shell->wait_for_window("display-1"));
  ASSERT_TRUE(shell->wait_for_page("display-1", "varnock-app://localhost/index.html"));
  auto display_page = shell->eval("display-1", "return [document.title, __VARNOCK_ENGINE_UI_SHELL__.window];");
  ASSERT_TRUE(display_page) << display_page.error();
  EXPECT_EQ(*display_page, Json::array({"Varnock", "display-1"}));
  // A request of the display page's own goes after anything its start-up sent and is answered after
  // it, so a start-up clearing would be in the log by now.
  auto polled = shell->call_module("display-1", "/src/shell_bridge.js", "callNetworkService",
                                   Json::array({"judges", {{"type", "judges.inbox"}}}));
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ((*polled)["ok"], true) << *polled;
  everything_still_runs("with the leaderboard open");

  ASSERT_TRUE(shell->request(Json{{"op", "close"}, {"window", "display-1"}}));
  ASSERT_TRUE(shell->wait_for_window("display-1", false));
  everything_still_runs("after the leaderboard closed");

  // Sign-out (the page's hook) ends every event's Wi-Fi.
  auto signed_out = shell->call_module("main", kCore, "takeSignOut");
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_EQ((*signed_out)["data"]["wifi"], false) << *signed_out;
  EXPECT_TRUE(shell->wait_for_line("dnssd withdraw " + std::to_string(port) + " Harbour Open"));
  EXPECT_TRUE(player.wait_closed());
  EXPECT_TRUE(judge.wait_closed());
  EXPECT_TRUE(refuses_connections_within(port, 5s)) << "the listener is still open";
  EXPECT_EQ(shell->stop(), 0);
}

// A page on "varnock-app.localhost" served by another local program. The main window refuses to go
// there and no new window opens for it; an empty display window (no document of the application's
// origin) has the description but no bridge, and its requests reach no route, with or without an
// Origin header.
TEST_F(VenueDay, APageOnTheLoopbackNameReachesNothing) {
  LoopbackHttpServer foreign;
  const std::string page = "<!doctype html><title>Rogue</title><script>"
                           "fetch('ravaradidira://localhost/wifi',{method:'POST',mode:'no-cors',"
                           "body:JSON.stringify({command:'start',eventId:'R',eventName:'Rogue Event',"
                           "code:'X',kind:'tournament'})});</script>";
  foreign.route("/", {200, page, {{"Content-Type", "text/html"}}});
  const std::string address = "http://varnock-app.localhost:" + std::to_string(foreign.port()) + "/";

  ASSERT_TRUE(shell->eval("main", "location.href = " + varnock::to_json_text(address) + "; return true;"));
  // Had the navigation gone ahead, the server would be asked for the page and the window's address
  // would change; neither may happen within the bound.
  auto main_url = [&] {
    auto list = shell->windows();
    return list && !list->empty() ? (*list)[0].value("url", "") : std::string();
  };
  for (auto end = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < end && foreign.requests().empty() &&
       main_url() == "varnock-app://localhost/index.html";) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(main_url(), "varnock-app://localhost/index.html");
  auto still = shell->eval("main", "return [location.href, typeof __VARNOCK_INVOKE__];");
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(*still, Json::array({"varnock-app://localhost/index.html", "function"}));
  ASSERT_TRUE(shell->eval("main", "window.open(" + varnock::to_json_text(address) +
                                      "); window.open(''); return true;"));
  ASSERT_TRUE(shell->wait_for_window("display-1"));
  ASSERT_TRUE(shell->wait_for_page("display-1", "about:blank"));
  auto windows = shell->windows();
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->size(), 2u) << *windows << " (the foreign address opened a window)";
  EXPECT_TRUE(foreign.requests().empty()) << "the foreign page was fetched";

  // The empty display window: described, but no bridge, and refused by every route.
  auto blank = shell->eval("display-1",
                           "return [location.href, __VARNOCK_ENGINE_UI_SHELL__.window, typeof __VARNOCK_INVOKE__];");
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(*blank, Json::array({"about:blank", "display-1", "undefined"}));
  const std::string body =
      R"({"command":"start","eventId":"R","eventName":"Rogue Event","code":"X","kind":"tournament"})";
  for (const char* mode : {"no-cors", "cors"}) {
    for (const char* route : {"wifi", "judges", "window", "save-asset"}) {
      SCOPED_TRACE(std::string(mode) + " " + route);
      auto status = shell->eval("display-1",
                                "try { const r = await fetch('ravaradidira://localhost/" + std::string(route) +
                                    "', {method: 'POST', mode: '" + mode +
                                    "', headers: {'Content-Type': 'text/plain'}, body: " +
                                    varnock::to_json_text(body) + "});"
                                    " return r.type === 'opaque' ? 'opaque' : r.status; }"
                                    " catch (e) { return 'failed'; }");
      ASSERT_TRUE(status) << status.error();
      if (std::string(mode) == "cors") {
        EXPECT_EQ(*status, 404);
      }
    }
  }
  // The main window's own request is still served (and is the only one in the log).
  Json stopped = perform("main", Json{{"type", "floor.wifi"}, {"command", "stop"}, {"eventId", "R"}});
  EXPECT_EQ(stopped["ok"], true) << stopped;
  EXPECT_TRUE(shell->wait_for_line("local_network/wifi: stop -> ok=true wifi=false"));
  EXPECT_EQ(shell->count_lines("local_network/wifi: start"), 0u);
  EXPECT_EQ(shell->count_lines("window_services"), 0u);
  EXPECT_EQ(shell->count_lines("dnssd register"), 0u);
  EXPECT_EQ(shell->stop(), 0);
}

// The webview runs the shell's document-start scripts in every top-level document; only a document
// at the application's own origin (and, for the description, an empty one) may keep what they
// define. The application scheme on another host is such a document of another origin.
TEST_F(VenueDay, ADocumentOfAnotherOriginGetsNeitherScript) {
  const std::string address = "varnock-app://elsewhere/index.html";
  ASSERT_TRUE(shell->eval("main", "window.open(" + varnock::to_json_text(address) + "); return true;"));
  ASSERT_TRUE(shell->wait_for_window("display-1"));
  ASSERT_TRUE(shell->wait_for_page("display-1", address));
  auto seen = shell->eval("display-1",
                          "return [typeof __VARNOCK_ENGINE_UI_SHELL__, typeof __VARNOCK_INVOKE__,"
                          " typeof (window.webkit && window.webkit.messageHandlers.varnock)];");
  ASSERT_TRUE(seen) << seen.error();
  // WebKit's handler stays reachable; the command grants refuse a call from this document.
  EXPECT_EQ(*seen, Json::array({"undefined", "undefined", "object"}));
  auto command = shell->eval("display-1",
                             "try { await window.webkit.messageHandlers.varnock.postMessage("
                             "JSON.stringify({name: 'shell_menu', args: {menu: null}})); return 'answered'; }"
                             " catch (e) { return String(e && e.message || e); }");
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(*command, "Command shell_menu not allowed by ACL");
  const std::string body = R"({"command":"start","eventId":"E","eventName":"Elsewhere","code":"X"})";
  auto status = shell->eval("display-1",
                            "const r = await fetch('ravaradidira://localhost/wifi', {method: 'POST', mode: 'no-cors',"
                            " headers: {'Content-Type': 'text/plain'}, body: " + varnock::to_json_text(body) +
                                "}); return r.type;");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, "opaque");
  EXPECT_EQ(shell->count_lines("local_network/wifi: start"), 0u);
  EXPECT_EQ(shell->count_lines("dnssd register"), 0u);
  EXPECT_EQ(shell->stop(), 0);
}

}  // namespace
