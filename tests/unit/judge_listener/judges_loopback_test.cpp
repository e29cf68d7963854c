// The judge road over loopback: the simulated judges' app against a real listener, driven through
// the "judges" route as the page drives it.
#include <gtest/gtest.h>

#include "judge_fixture.h"
#include "local_network/wifi_registry.h"
#include "local_network/wifi_service.h"
#include "platform/fake/fake_dnssd.h"
#include "support/sim_device.h"

namespace varnock::judge_listener {
namespace {

using local_network::handle_judges_request;
using varnock::testing::SimDevice;

LocalReply judges(const Json& body) { return handle_judges_request(to_json_text(body)); }

class JudgeLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<platform::fake::FakeDnsSd>();
    platform::set_dnssd_publisher(fake);
    event = testing::unique_event_id("loop");
    ASSERT_EQ(command("wifiStart")["data"]["wifi"], true);
    auto& r = local_network::wifi_registry();
    std::lock_guard lock(r.lock);
    port = r.advertisements.at(event).listener.port;
  }
  void TearDown() override {
    local_network::stop_all_wifi();
    platform::set_dnssd_publisher(nullptr);
  }

  LocalReply command(const std::string& name, const Json& extra = Json::object()) {
    Json body{{"type", "judges.command"}, {"eventId", event}, {"eventName", "Loop Cup"}, {"command", name}};
    body.update(extra);
    return judges(body);
  }
  Json listed() { return judges(Json{{"type", "judges.read"}, {"eventId", event}})["data"]["judges"]; }

  // Connects, sets up the channel and joins; answers the join's reply.
  Json join(SimDevice& device, const std::string& device_id, const std::string& name) {
    EXPECT_TRUE(device.connect_to("127.0.0.1", port));
    EXPECT_TRUE(device.handshake());
    EXPECT_TRUE(device.send_message(Json{{"protocolVersion", 9}, {"type", "joinAsJudge"},
                                         {"requestID", "join-1"}, {"judgeName", name},
                                         {"deviceID", device_id}, {"deviceName", "Tablet"},
                                         {"platform", "Android"}, {"appVersion", "9.2"}}));
    return device.read_message().value_or(Json());
  }
  // The inbox as the page's poll takes it, waiting briefly for what a device just sent.
  std::vector<Json> poll_inbox(std::size_t want) {
    std::vector<Json> items;
    for (int i = 0; i < 100 && items.size() < want; ++i) {
      LocalReply reply = judges(Json{{"type", "judges.inbox"}});
      for (Json& item : reply["data"]["requests"]) items.push_back(std::move(item));
      if (items.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return items;
  }

  std::shared_ptr<platform::fake::FakeDnsSd> fake;
  std::string event;
  std::uint16_t port = 0;
};

const Json kSnapshot = Json::parse(R"({
  "tournamentName": "Loop Cup Finals", "activeSessionKey": "S1", "tables": [1, 2],
  "players": [{"playerID": "p1"}, {"playerID": "p2"}, {"playerID": "p3"}],
  "scoreTables": [
    {"tableNumber": 1, "sessionKey": "S1", "players": [{"playerID": "p1"}]},
    {"tableNumber": 2, "sessionKey": "S1", "players": [{"playerID": "p2"}, {"playerID": "p3"}]}
  ]})");

TEST_F(JudgeLoopback, TheWholeRoadOfOneJudge) {
  SimDevice device;
  Json waiting = join(device, "device-1", "Aiko");
  EXPECT_EQ(waiting["type"], "judgeAwaitingApproval");
  EXPECT_EQ(waiting["message"], "Connected to Loop Cup. Waiting for approval in Varnock.");

  Json list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["approved"], false);
  const std::string id = list[0]["id"];

  ASSERT_EQ(command("approve", {{"connectionId", id}})["ok"], true);
  Json approved = device.read_message().value_or(Json());
  EXPECT_EQ(approved["type"], "judgeState");
  EXPECT_EQ(approved["message"], "Varnock approved this Judge. Penalty controls are now active.");

  ASSERT_EQ(judges(Json{{"type", "judges.snapshot"}, {"eventId", event}, {"snapshot", kSnapshot}})["ok"], true);
  Json everything = device.read_message().value_or(Json());
  EXPECT_EQ(everything["message"], "Varnock updated the tournament.");
  EXPECT_EQ(everything["scoreTables"].size(), 2u);
  EXPECT_EQ(everything["tournamentName"], "Loop Cup Finals");

  ASSERT_EQ(command("assign", {{"connectionId", id}, {"tables", {2}}})["ok"], true);
  Json assigned = device.read_message().value_or(Json());
  EXPECT_EQ(assigned["message"], "Assigned tables: 2.");
  ASSERT_EQ(assigned["scoreTables"].size(), 1u);
  EXPECT_EQ(assigned["scoreTables"][0]["tableNumber"], 2);
  EXPECT_EQ(assigned["players"], Json::parse(R"([{"playerID":"p2"},{"playerID":"p3"}])"));

  ASSERT_EQ(judges(Json{{"type", "judges.snapshot"}, {"eventId", event}, {"snapshot", kSnapshot}})["ok"], true);
  Json refreshed = device.read_message().value_or(Json());
  EXPECT_EQ(refreshed["players"], assigned["players"]);

  Json request{{"protocolVersion", 9}, {"type", "judgePenaltyRequest"}, {"requestID", "r1"}, {"seat", "E"}};
  ASSERT_TRUE(device.send_message(request));
  std::vector<Json> items = poll_inbox(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (Json{{"eventId", event},
                            {"connectionId", id},
                            {"judge", {{"approved", true}, {"tables", {2}}, {"name", "Aiko"},
                                       {"deviceId", "device-1"}}},
                            {"request", request}}));

  Json plain{{"protocolVersion", 9}, {"type", "judgePenaltyResult"}, {"requestID", "r1"}, {"ok", true}};
  judges(Json{{"type", "judges.reply"}, {"eventId", event}, {"connectionId", id}, {"message", plain}});
  EXPECT_EQ(device.read_message().value_or(Json()), plain);
  judges(Json{{"type", "judges.reply"}, {"eventId", event}, {"connectionId", id},
              {"message", {{"fillState", true}, {"requestID", "r1"}, {"message", "Penalty recorded"}}}});
  Json filled = device.read_message().value_or(Json());
  EXPECT_EQ(filled["type"], "judgeState");
  EXPECT_EQ(filled["requestID"], "r1");
  EXPECT_EQ(filled["message"], "Penalty recorded");
  EXPECT_EQ(filled["players"], assigned["players"]);

  ASSERT_EQ(command("revoke", {{"connectionId", id}})["ok"], true);
  Json rejected = device.read_message().value_or(Json());
  EXPECT_EQ(rejected["type"], "judgeRejected");
  EXPECT_EQ(rejected["message"], "Varnock rejected this Judge connection.");
  EXPECT_TRUE(device.wait_closed());

  items = poll_inbox(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["connectionId"], id);
  EXPECT_EQ(items[0]["request"]["type"], "judgeDisconnected");
  EXPECT_TRUE(listed().empty());
}

TEST_F(JudgeLoopback, WifiStopDropsApprovedAndWaitingDevices) {
  SimDevice approved_device, waiting_device;
  ASSERT_EQ(join(approved_device, "device-a", "Aiko")["type"], "judgeAwaitingApproval");
  ASSERT_EQ(join(waiting_device, "device-w", "Ben")["type"], "judgeAwaitingApproval");
  Json list = listed();
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(command("approve", {{"connectionId", list[0]["id"]}})["ok"], true);
  ASSERT_EQ(approved_device.read_message().value_or(Json())["type"], "judgeState");

  // A request still waiting for the page when the judges go off.
  ASSERT_TRUE(approved_device.send_message(Json{{"protocolVersion", 9}, {"type", "judgeCall"}}));
  ASSERT_EQ(poll_inbox(1).size(), 1u);

  Json stopped = command("wifiStop");
  EXPECT_EQ(stopped["data"]["wifi"], false);
  EXPECT_TRUE(stopped["data"]["judges"].empty());
  EXPECT_TRUE(approved_device.wait_closed());
  EXPECT_TRUE(waiting_device.wait_closed());
  EXPECT_TRUE(fake->live().empty());
  // The advertisement went with the judges, so the disconnect item is never drained.
  EXPECT_TRUE(judges(Json{{"type", "judges.inbox"}})["data"]["requests"].empty());
}

TEST_F(JudgeLoopback, WaitingJudgeIsRefusedOverTheWire) {
  SimDevice device;
  ASSERT_EQ(join(device, "device-1", "Aiko")["type"], "judgeAwaitingApproval");
  ASSERT_TRUE(device.send_message(Json{{"protocolVersion", 9}, {"type", "judgeCall"}, {"requestID", "q"}}));
  Json refused = device.read_message().value_or(Json());
  EXPECT_EQ(refused["type"], "judgeRequestRejected");
  EXPECT_EQ(refused["requestID"], "q");
  ASSERT_TRUE(device.send_message(Json{{"protocolVersion", 9}, {"type", "whatever"}}));
  EXPECT_EQ(device.read_message().value_or(Json())["message"], "Varnock does not recognize this request.");
}

}  // namespace
}  // namespace varnock::judge_listener
