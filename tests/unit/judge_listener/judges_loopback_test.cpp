// The judge road over loopback: the simulated judges' app against a real listener, driven through
// the "judges" route as the page drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "judge_fixture.h"
#include "judge_listener/judge_limits.h"
#include "local_network/wifi_registry.h"
#include "local_network/wifi_service.h"
#include "platform/fake/fake_dnssd.h"
#include "support/process_measures.h"
#include "support/sim_device.h"
#include "support/wifi_teardown.h"

namespace varnock::judge_listener {
namespace {

using local_network::handle_judges_request;
using varnock::testing::resident_bytes;
using varnock::testing::SimDevice;

// Sends the body as text, as the page does, so the route's own parsing runs on every call.
LocalReply judges(const Json& body) { return handle_judges_request(to_json_text(body)); }

class JudgeLoopback : public ::testing::Test {
 protected:
  // The fake publisher is installed before wifiStart, so the advertisement is registered with it.
  // The listener's port is then read from the registry under its lock, for devices to connect to.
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
    varnock::testing::stop_all_wifi_and_wait();
  }

  // Entries in extra are merged over the base body and override keys of the same name.
  LocalReply command(const std::string& name, const Json& extra = Json::object()) {
    Json body{{"type", "judges.command"}, {"eventId", event}, {"eventName", "Loop Cup"}, {"command", name}};
    body.update(extra);
    return judges(body);
  }
  Json listed() { return judges(Json{{"type", "judges.read"}, {"eventId", event}})["data"]["judges"]; }

  // Connects, sets up the channel and joins; answers the join's reply.
  Json join(SimDevice& device, const std::string& device_id, const std::string& name) {
    // These use EXPECT, not ASSERT, because the helper returns a value. A failed step yields a
    // null Json, which then fails the caller's type checks.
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
    // Polls up to 100 times, 20 ms apart, so about two seconds at most. Each poll drains the
    // inbox, so items gather across polls until want is reached.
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

// Two score tables in one session: table 1 seats p1, and table 2 seats p2 and p3. The assignment
// checks below rely on this split.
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

  // The connection id is known only from the listing, so every later command takes it from there.
  Json list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["approved"], false);
  const std::string id = list[0]["id"];

  ASSERT_EQ(command("approve", {{"connectionId", id}})["ok"], true);
  Json approved = device.read_message().value_or(Json());
  EXPECT_EQ(approved["type"], "judgeState");
  EXPECT_EQ(approved["message"], "Varnock approved this Judge. Penalty controls are now active.");

  // Before any assignment, the approved judge receives both score tables of the snapshot.
  ASSERT_EQ(judges(Json{{"type", "judges.snapshot"}, {"eventId", event}, {"snapshot", kSnapshot}})["ok"], true);
  Json everything = device.read_message().value_or(Json());
  EXPECT_EQ(everything["message"], "Varnock updated the tournament.");
  EXPECT_EQ(everything["scoreTables"].size(), 2u);
  EXPECT_EQ(everything["tournamentName"], "Loop Cup Finals");

  // Once assigned table 2, the judge's state keeps only that score table and its players, p2 and
  // p3.
  ASSERT_EQ(command("assign", {{"connectionId", id}, {"tables", {2}}})["ok"], true);
  Json assigned = device.read_message().value_or(Json());
  EXPECT_EQ(assigned["message"], "Assigned tables: 2.");
  ASSERT_EQ(assigned["scoreTables"].size(), 1u);
  EXPECT_EQ(assigned["scoreTables"][0]["tableNumber"], 2);
  EXPECT_EQ(assigned["players"], Json::parse(R"([{"playerID":"p2"},{"playerID":"p3"}])"));

  // Sending the full snapshot again still reaches the device filtered to table 2.
  ASSERT_EQ(judges(Json{{"type", "judges.snapshot"}, {"eventId", event}, {"snapshot", kSnapshot}})["ok"], true);
  Json refreshed = device.read_message().value_or(Json());
  EXPECT_EQ(refreshed["players"], assigned["players"]);

  Json request{{"protocolVersion", 9}, {"type", "judgePenaltyRequest"}, {"requestID", "r1"}, {"seat", "E"}};
  ASSERT_TRUE(device.send_message(request));
  std::vector<Json> items = poll_inbox(1);
  ASSERT_EQ(items.size(), 1u);
  // The inbox wraps the device's request unchanged with the event id, the connection id and a
  // summary of the judge. That summary includes its approval and its assigned tables.
  EXPECT_EQ(items[0], (Json{{"eventId", event},
                            {"connectionId", id},
                            {"judge", {{"approved", true}, {"tables", {2}}, {"name", "Aiko"},
                                       {"deviceId", "device-1"}}},
                            {"request", request}}));

  Json plain{{"protocolVersion", 9}, {"type", "judgePenaltyResult"}, {"requestID", "r1"}, {"ok", true}};
  // A plain reply reaches the device exactly as the page sent it.
  judges(Json{{"type", "judges.reply"}, {"eventId", event}, {"connectionId", id}, {"message", plain}});
  EXPECT_EQ(device.read_message().value_or(Json()), plain);
  // A reply marked fillState is expanded into a judgeState. It carries the page's requestID and
  // message and the judge's filtered state, hence the same players as after the assignment.
  judges(Json{{"type", "judges.reply"}, {"eventId", event}, {"connectionId", id},
              {"message", {{"fillState", true}, {"requestID", "r1"}, {"message", "Penalty recorded"}}}});
  Json filled = device.read_message().value_or(Json());
  EXPECT_EQ(filled["type"], "judgeState");
  EXPECT_EQ(filled["requestID"], "r1");
  EXPECT_EQ(filled["message"], "Penalty recorded");
  EXPECT_EQ(filled["players"], assigned["players"]);

  // Revoking sends judgeRejected and then closes the connection.
  ASSERT_EQ(command("revoke", {{"connectionId", id}})["ok"], true);
  Json rejected = device.read_message().value_or(Json());
  EXPECT_EQ(rejected["type"], "judgeRejected");
  EXPECT_EQ(rejected["message"], "Varnock rejected this Judge connection.");
  EXPECT_TRUE(device.wait_closed());

  // The revoke also queues a judgeDisconnected item for the page, and the judge leaves the
  // listing.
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
  // The listing keeps join order here, so list[0] is the approved_device and only it reads
  // judgeState.
  ASSERT_EQ(command("approve", {{"connectionId", list[0]["id"]}})["ok"], true);
  ASSERT_EQ(approved_device.read_message().value_or(Json())["type"], "judgeState");

  // A request still waiting for the page when the judges go off.
  ASSERT_TRUE(approved_device.send_message(Json{{"protocolVersion", 9}, {"type", "judgeCall"}}));
  ASSERT_EQ(poll_inbox(1).size(), 1u);

  // wifiStop answers with no judges, closes both devices and withdraws every advertisement from
  // the fake publisher.
  Json stopped = command("wifiStop");
  EXPECT_EQ(stopped["data"]["wifi"], false);
  EXPECT_TRUE(stopped["data"]["judges"].empty());
  EXPECT_TRUE(approved_device.wait_closed());
  EXPECT_TRUE(waiting_device.wait_closed());
  EXPECT_TRUE(fake->live().empty());
  // The advertisement went with the judges, so the disconnect item is never drained.
  EXPECT_TRUE(judges(Json{{"type", "judges.inbox"}})["data"]["requests"].empty());
}

// A judge that is still waiting gets judgeRequestRejected with its requestID echoed. An unknown
// type gets its own refusal message.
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


// Resident memory of this process, in bytes.
// The address sanitizer keeps freed memory in quarantine (hundreds of MiB), so resident size says
// nothing about what the code holds there; the byte bounds are then checked by the inbox and queue
// figures alone.
// (GCC names the sanitizer with a macro, clang through __has_feature.)
#if defined(__SANITIZE_ADDRESS__)
#define VARNOCK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOCK_TEST_ASAN 1
#endif
#endif
#if defined(VARNOCK_TEST_ASAN)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// Both SimDevices in the slow-judge test are built from this array and kJudgeNonce, under the same
// device id, and the second join is expected to be recognised.
constexpr std::array<std::uint8_t, 32> kJudgeScalar = {
    0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31,
    0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x32};
// Only the first byte is given; the language fills the other 31 with zero.
constexpr std::array<std::uint8_t, 32> kJudgeNonce = {0x07};

// Approval is not read back from the device before the flood starts. Its small receive buffer
// keeps it from taking in much of what follows.
TEST_F(JudgeLoopback, AJudgeThatStopsReadingIsDisconnectedAndRecognisedOnItsReturn) {
  SimDevice device(kJudgeScalar, kJudgeNonce);
  device.receive_buffer = 4096;  // a slow phone: the window stays small
  ASSERT_EQ(join(device, "device-slow", "Aiko")["type"], "judgeAwaitingApproval");
  const std::string id = listed()[0]["id"];
  ASSERT_EQ(command("approve", {{"connectionId", id}})["ok"], true);

  // Snapshots of about 200 KB each, far more than the device takes in: 40 MB in all.
  Json snapshot = kSnapshot;
  // Each added player is "p", 190 'x' and up to three digits, plus JSON overhead. That is about
  // 200 bytes each, so about 200 KB for 1,000 players.
  for (int i = 0; i < 1'000; ++i) snapshot["players"].push_back({{"playerID", "p" + std::string(190, 'x') + std::to_string(i)}});
  const std::size_t before = resident_bytes();
  std::size_t peak = before;
  // 200 snapshots of about 200 KB make about 40 MB. Resident size is sampled after each send to
  // catch the peak.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(judges(Json{{"type", "judges.snapshot"}, {"eventId", event}, {"snapshot", snapshot}})["ok"], true);
    peak = std::max(peak, resident_bytes());
  }
  std::printf("slow judge: resident %zu -> peak %zu KiB while 40 MB were sent to it\n", before / 1024, peak / 1024);
  // Under the address sanitizer only the outcome below is checked, not memory. Otherwise growth
  // must stay under 32 << 20 bytes, that is 32 MiB.
  if (kResidentSizeMeaningful) {
    EXPECT_LT(peak - before, std::size_t{32} << 20) << "held within the queue's bound, not the flood's size";
  }

  // The usual clean-up: the engine hears that the judge left, and the judge comes back as itself.
  std::vector<Json> items = poll_inbox(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["connectionId"], id);
  EXPECT_EQ(items[0]["request"]["type"], "judgeDisconnected");
  EXPECT_TRUE(device.wait_closed(std::chrono::seconds(10)));
  // The new device uses the same arrays and device id, so it gets judgeState and a reconnect
  // message at once, with no fresh approval.
  SimDevice back(kJudgeScalar, kJudgeNonce);
  Json rejoined = join(back, "device-slow", "Aiko");
  EXPECT_EQ(rejoined["type"], "judgeState");
  EXPECT_EQ(rejoined["message"], "Reconnected to Loop Cup.");
}

TEST_F(JudgeLoopback, AFloodOfLargeRequestsStaysWithinTheInboxBound) {
  SimDevice device;
  ASSERT_EQ(join(device, "device-loud", "Ben")["type"], "judgeAwaitingApproval");
  const std::string id = listed()[0]["id"];
  ASSERT_EQ(command("approve", {{"connectionId", id}})["ok"], true);
  ASSERT_EQ(device.read_message().value_or(Json())["type"], "judgeState");

  // 300 requests with a 200,000-byte pad make about 60 MB sent.
  const std::string pad(200'000, 'r');
  const std::size_t before = resident_bytes();
  ::testing::internal::CaptureStderr();
  // Elapsed time bounds the log check below to one line a second.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(device.send_message(Json{{"protocolVersion", 9}, {"type", "judgeCall"}, {"n", i}, {"pad", pad}}));
  }
  // Handled in order: once this is answered, every request before it has been.
  ASSERT_TRUE(device.send_message(varnock::testing::join_tournament_request("last")));
  // The wait is long, 20 seconds, because all 300 large requests are handled before this reply.
  ASSERT_EQ(device.read_message(std::chrono::seconds(20)).value_or(Json())["requestID"], "last");
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::size_t after = resident_bytes();
  std::size_t held = 0;
  {
    auto& r = local_network::wifi_registry();
    std::lock_guard lock(r.lock);
    // The registry lock is still held when the listener's mutex is taken, so the order is registry
    // first, then listener.
    auto judges_of_event = r.advertisements.at(event).judges;
    std::lock_guard judges_lock(judges_of_event->mutex);
    held = judges_of_event->inbox_bytes;
  }
  std::printf("request flood: 60 MB sent, inbox %zu bytes, resident %zu -> %zu KiB\n", held, before / 1024,
              after / 1024);
  EXPECT_LE(held, kJudgeInboxMaxBytes);
  if (kResidentSizeMeaningful) {
    // Subtracting min(after, before) keeps the unsigned difference at zero if resident size
    // shrank.
    EXPECT_LT(after - std::min(after, before), std::size_t{32} << 20);
  }
  // Counts captured stderr lines against 1 + elapsed whole seconds.
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 1 + seconds.count()) << "at most one line a second, not one per dropped request";
  const std::vector<Json> items = poll_inbox(1);
  // Each item is counted as its pad plus 300 bytes. The inbox therefore keeps exactly
  // kJudgeInboxMaxBytes / 200,300 items; a bound of 8,000,000 bytes, for example, would give 39.
  EXPECT_EQ(items.size(), kJudgeInboxMaxBytes / (pad.size() + 300));
  // With n counting from 0, the last kept item has n equal to size − 1. So the earliest requests
  // are kept and the later ones are dropped.
  EXPECT_EQ(items.back()["request"]["n"], items.size() - 1);
}

}  // namespace
}  // namespace varnock::judge_listener
