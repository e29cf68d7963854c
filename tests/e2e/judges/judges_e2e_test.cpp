// The judge road through the running shell under Xvfb: the simulated judges' app on one side, and
// on the other the page's core host with a stand-in engine that performs the test's effects on the
// real "judges" route and reports the "judges.request" host events of the page's inbox poll.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/report_listener.h"
#include "support/shell_harness.h"
#include "support/sim_device.h"

namespace {

using namespace std::chrono_literals;
using varnock::Json;
using varnock::testing::SimDevice;
using varnock::testing::join_tournament_request;

// The stand-in engine's other end: hands out effects, collects their answers and the host events.
class ControlServer {
 public:
  ControlServer() : listener_([this](const varnock::testing::HttpRequest& r) { return answer(r); }) {}
  bool start(std::uint16_t port) { return listener_.listen(port); }

  // Has the engine perform the effect; its answer ({ok, data, error}), or null after the limit.
  Json perform(Json effect, std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu_);
    const int id = ++next_id_;
    effect["id"] = id;
    effects_.push_back(effect);
    Json answer;
    cv_.wait_for(l, limit, [&] {
      for (const Json& r : results_) {
        if (r.value("id", 0) == id) {
          answer = r["answer"];
          return true;
        }
      }
      return false;
    });
    return answer;
  }

  // The first host event (oldest first) that `match` accepts, taken out; null after the limit.
  Json take_event(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 15s) {
    std::unique_lock l(mu_);
    Json found;
    cv_.wait_for(l, limit, [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (match(*it)) {
          found = *it;
          events_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  varnock::testing::HttpReply answer(const varnock::testing::HttpRequest& request) {
    varnock::testing::HttpReply reply{200};
    {
      std::lock_guard l(mu_);
      if (request.method == "GET" && request.target == "/effect") {
        if (effects_.empty()) {
          reply.status = 204;
        } else {
          reply.body = varnock::to_json_text(effects_.front());
          effects_.pop_front();
        }
      } else if (request.method == "POST" && request.target == "/result") {
        if (auto j = varnock::parse_json_strict(request.body)) results_.push_back(*j);
      } else if (request.method == "POST" && request.target == "/event") {
        if (auto j = varnock::parse_json_strict(request.body)) events_.push_back(*j);
      } else if (request.method != "OPTIONS") {
        reply.status = 404;
      }
    }
    cv_.notify_all();
    return reply;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int next_id_ = 0;
  std::deque<Json> effects_;
  std::vector<Json> results_;
  std::vector<Json> events_;
  varnock::testing::ReportListener listener_;  // last: stops before what it fills goes away
};

class JudgesThroughTheShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    ASSERT_TRUE(control.start(VARNOCK_CONTROL_PORT));
    shell = std::make_unique<varnock::testing::ShellProcess>(
        x, varnock::testing::ShellOptions{.binary = VARNOCK_JUDGES_SHELL,
                                          .env = varnock::testing::quiet_desktop_env(),
                                          .control = false});
    const auto ready = varnock::testing::wait_while_running(
        *shell, varnock::testing::kStartLimit, [&](std::chrono::milliseconds slice) {
          Json event = control.take_event(of_type("engine.ready"), slice);
          return event.is_null() ? std::nullopt : std::optional<Json>(event);
        });
    ASSERT_TRUE(ready) << "the page never started: " << shell->state_text();
  }
  void TearDown() override {
    if (HasFailure() && shell) {
      for (const std::string& line : shell->stderr_lines()) std::fprintf(stderr, "shell: %s\n", line.c_str());
    }
    shell.reset();
  }
  // The first standard-error line since the last `forget_lines` that matches; its groups.
  std::optional<std::vector<std::string>> wait_for_line(const std::string& pattern) {
    return shell->wait_for_line(pattern, 15s, seen_lines);
  }
  void forget_lines() { seen_lines = shell->stderr_lines().size(); }

  static std::function<bool(const Json&)> of_type(const std::string& type) {
    return [type](const Json& e) { return e.is_object() && e.value("type", "") == type; };
  }
  static std::function<bool(const Json&)> judge_request(const std::string& request_type) {
    return [request_type](const Json& e) {
      return e.value("type", "") == "judges.request" && e.contains("request") &&
             e["request"].value("type", "") == request_type;
    };
  }
  Json effect(const std::string& type, Json members = Json::object()) {
    Json e{{"type", type}, {"eventId", "E-42"}, {"organizationId", "org"}, {"sourceEventId", "E-42"},
           {"eventName", "Harbour Cup"}};
    e.update(members);
    return control.perform(e);
  }

  varnock::testing::XServer x;
  ControlServer control;
  std::unique_ptr<varnock::testing::ShellProcess> shell;
  std::size_t seen_lines = 0;
};

TEST_F(JudgesThroughTheShell, TheJudgeRoad) {
  Json started = effect("judges.command", {{"command", "wifiStart"}, {"sessionCode", "ONLINE-9"}});
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(started["data"]["wifi"], true);
  auto registered = wait_for_line(R"(dnssd register (\d+) Harbour Cup)");
  ASSERT_TRUE(registered) << "no registration reported";
  const auto port = static_cast<std::uint16_t>(std::stoi((*registered)[1]));

  SimDevice device;
  ASSERT_TRUE(device.connect_to("127.0.0.1", port));
  ASSERT_TRUE(device.handshake());
  ASSERT_TRUE(device.send_message(Json{{"protocolVersion", 9}, {"type", "joinAsJudge"}, {"requestID", "j1"},
                                       {"judgeName", "Aiko"}, {"deviceID", "tablet-7"}}));
  EXPECT_EQ(device.read_message().value_or(Json())["type"], "judgeAwaitingApproval");

  Json read = effect("judges.read");
  ASSERT_EQ(read["ok"], true) << read;
  ASSERT_EQ(read["data"]["judges"].size(), 1u);
  const std::string id = read["data"]["judges"][0]["id"];

  ASSERT_EQ(effect("judges.command", {{"command", "approve"}, {"connectionId", id}})["ok"], true);
  EXPECT_EQ(device.read_message().value_or(Json())["message"],
            "Varnock approved this Judge. Penalty controls are now active.");

  Json snapshot = Json::parse(R"({"tournamentName":"Harbour Cup","activeSessionKey":"S1","tables":[1,2],
    "players":[{"playerID":"p1"},{"playerID":"p2"}],
    "scoreTables":[{"tableNumber":1,"sessionKey":"S1","players":[{"playerID":"p1"}]},
                   {"tableNumber":2,"sessionKey":"S1","players":[{"playerID":"p2"}]}]})");
  ASSERT_EQ(effect("judges.snapshot", {{"snapshot", snapshot}})["ok"], true);
  EXPECT_EQ(device.read_message().value_or(Json())["scoreTables"].size(), 2u);
  ASSERT_EQ(effect("judges.command", {{"command", "assign"}, {"connectionId", id}, {"tables", {2}}})["ok"], true);
  Json assigned = device.read_message().value_or(Json());
  EXPECT_EQ(assigned["message"], "Assigned tables: 2.");
  EXPECT_EQ(assigned["players"], Json::parse(R"([{"playerID":"p2"}])"));
  ASSERT_EQ(effect("judges.snapshot", {{"snapshot", snapshot}})["ok"], true);
  EXPECT_EQ(device.read_message().value_or(Json())["players"], assigned["players"]);

  // The page's poll collects the request and hands it to the core host.
  Json request{{"protocolVersion", 9}, {"type", "judgeCallRequest"}, {"requestID", "r1"}, {"table", 2}};
  ASSERT_TRUE(device.send_message(request));
  Json event = control.take_event(judge_request("judgeCallRequest"));
  ASSERT_FALSE(event.is_null()) << "the inbox poll never handed the request on";
  EXPECT_EQ(event, (Json{{"type", "judges.request"},
                         {"eventId", "E-42"},
                         {"connectionId", id},
                         {"judge", {{"approved", true}, {"tables", {2}}, {"name", "Aiko"}, {"deviceId", "tablet-7"}}},
                         {"request", request}}));

  Json plain{{"protocolVersion", 9}, {"type", "judgeCallAccepted"}, {"requestID", "r1"}};
  ASSERT_EQ(effect("judges.reply", {{"connectionId", id}, {"message", plain}})["ok"], true);
  EXPECT_EQ(device.read_message().value_or(Json()), plain);
  ASSERT_EQ(effect("judges.reply", {{"connectionId", id},
                                    {"message", {{"fillState", true}, {"requestID", "r1"}, {"message", "On the way"}}}})["ok"],
            true);
  Json filled = device.read_message().value_or(Json());
  EXPECT_EQ(filled["type"], "judgeState");
  EXPECT_EQ(filled["requestID"], "r1");
  EXPECT_EQ(filled["message"], "On the way");

  ASSERT_EQ(effect("judges.command", {{"command", "revoke"}, {"connectionId", id}})["ok"], true);
  EXPECT_EQ(device.read_message().value_or(Json())["type"], "judgeRejected");
  EXPECT_TRUE(device.wait_closed());
  Json gone = control.take_event(judge_request("judgeDisconnected"));
  ASSERT_FALSE(gone.is_null());
  EXPECT_EQ(gone["connectionId"], id);
  EXPECT_EQ(gone["judge"], (Json{{"approved", false}}));

  // One inbox poll a second: the page keeps polling, and by its own clock never much sooner than a
  // second after the last poll. A loaded machine only spaces the polls further apart, save for a
  // stall between a timer's turn and its callback, which the margin covers; a second poll running
  // beside the first would leave a gap of half a second or less.
  while (!control.take_event(of_type("inbox.poll"), 0s).is_null()) {
  }
  std::vector<double> polled_at;
  for (int i = 0; i < 3; ++i) {
    Json poll = control.take_event(of_type("inbox.poll"));
    ASSERT_FALSE(poll.is_null()) << "the page stopped polling after " << polled_at.size() << " polls";
    polled_at.push_back(poll["at"].get<double>());
  }
  std::sort(polled_at.begin(), polled_at.end());  // reports may overtake each other on the way
  for (std::size_t i = 1; i < polled_at.size(); ++i) {
    EXPECT_GE(polled_at[i] - polled_at[i - 1], 750.0) << "polls " << i - 1 << " and " << i;
  }

  Json stopped = effect("judges.command", {{"command", "wifiStop"}});
  EXPECT_EQ(stopped["data"]["wifi"], false);
}

// The players' side through the page: the engine's "floor.wifi" goes whole to the "wifi" route, and
// the engine's sign-out and demo start each end every event's Tournament Wi-Fi, judges included.
TEST_F(JudgesThroughTheShell, TheWifiRoad) {
  const Json on{{"ok", true}, {"data", {{"status", "Accepting Zabrio players"}, {"wifi", true}}}};
  const Json off{{"ok", true}, {"data", {{"wifi", false}}}};
  const Json start{{"type", "floor.wifi"}, {"command", "start"}, {"eventId", "W-1"}, {"eventName", "Night Cup"},
                   {"code", "ONLINE-7"}, {"kind", "tournament"}};
  const std::string registered = R"(dnssd register (\d+) Night Cup)";

  for (const char* action : {"engine.signOut", "engine.demoStart"}) {
    SCOPED_TRACE(action);
    Json answer = control.perform(start);
    ASSERT_EQ(answer, on);
    auto seen = wait_for_line(registered);
    ASSERT_TRUE(seen) << "no registration reported";
    const std::string port = (*seen)[1];

    // A players' device is told the event's code.
    SimDevice player;
    ASSERT_TRUE(player.connect_to("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port))));
    ASSERT_TRUE(player.handshake());
    ASSERT_TRUE(player.send_message(join_tournament_request("p1")));
    Json rejected = player.read_message().value_or(Json());
    EXPECT_EQ(rejected["type"], "joinRejected");
    EXPECT_EQ(rejected["varnockSessionCode"], "ONLINE-7");

    // The judges join the same advertisement.
    Json judges = control.perform(Json{{"type", "judges.command"}, {"command", "wifiStart"}, {"eventId", "W-1"},
                                       {"eventName", "Night Cup"}});
    ASSERT_EQ(judges["data"]["wifi"], true) << judges;

    ASSERT_EQ(control.perform(Json{{"type", action}}), off);
    EXPECT_TRUE(wait_for_line("dnssd withdraw " + port + " Night Cup"));
    EXPECT_TRUE(player.wait_closed());
    Json read = control.perform(Json{{"type", "judges.read"}, {"eventId", "W-1"}});
    EXPECT_EQ(read["data"]["wifi"], false) << read;
    forget_lines();
  }
  EXPECT_EQ(control.perform(Json{{"type", "floor.wifi"}, {"command", "stop"}, {"eventId", "W-1"}}), off);
  EXPECT_TRUE(wait_for_line("local_network/wifi: stop -> ok=true wifi=false"));
}

}  // namespace
