/*
 * Drives handle_judges_request with JSON text as the page does. It checks both the replies and the
 * Wi-Fi registry entry each request leaves for the event. Each test installs a FakeDnsSd publisher
 * and takes a fresh event id. seen() copies that event's registry entry under the registry lock,
 * and gives nullopt when there is none. TearDown opens the fake's gate, stops all Wi-Fi and waits
 * up to 20 seconds for start threads to reach zero. Only then does it check that nothing is still
 * advertised.
 */
#include "judge_listener/judges_route.h"

#include <gtest/gtest.h>

#include <future>

#include "judge_fixture.h"
#include "judge_listener/judge_registry.h"
#include "local_network/dnssd_advertisement.h"
#include "local_network/wifi_registry.h"
#include "local_network/wifi_service.h"
#include "platform/fake/fake_dnssd.h"

namespace varnock::judge_listener {
namespace {

using local_network::handle_judges_request;
using local_network::handle_wifi_request;
using local_network::wifi_registry;

LocalReply judges(const Json& body) { return handle_judges_request(to_json_text(body)); }

// Builds a judges.command body named "Spring Open"; keys in extra replace the defaults.
Json command(const std::string& event, const std::string& name, const Json& extra = Json::object()) {
  Json body{{"type", "judges.command"}, {"id", 1}, {"eventId", event}, {"command", name},
            {"eventName", "Spring Open"}};
  body.update(extra);
  return body;
}

// The full reply expected from a read: available and onlineMode always true, with wifi, judges and
// tables as given.
Json reading(bool wifi, Json judges_list = Json::array(), Json tables = Json::array()) {
  return Json{{"ok", true},
              {"data", {{"available", true}, {"wifi", wifi}, {"onlineMode", true}, {"tables", tables},
                        {"judges", judges_list}}}};
}

class JudgesRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<platform::fake::FakeDnsSd>();
    platform::set_dnssd_publisher(fake);
    event = testing::unique_event_id("route");
  }
  void TearDown() override {
    fake->open_gate();
    local_network::stop_all_wifi();
    // Starts that were overtaken finish on their own threads.
    EXPECT_TRUE(local_network::wait_for_wifi_registry([](const local_network::WifiRegistry& r) { return r.start_threads == 0; },
                                       std::chrono::seconds(20)));
    EXPECT_TRUE(fake->live().empty());
    platform::set_dnssd_publisher(nullptr);
  }

  // A copy of the registry fields the tests check, taken so they can be compared after the lock is
  // released.
  struct Seen {
    std::uint16_t port;
    local_network::AdvertisedSettings::Values values;
    bool wifi;
    bool judges;
    std::shared_ptr<JudgeListener> listener;
  };
  std::optional<Seen> seen() {
    auto& r = wifi_registry();
    std::lock_guard lock(r.lock);
    auto it = r.advertisements.find(event);
    if (it == r.advertisements.end()) return std::nullopt;
    return Seen{it->second.listener.port, it->second.settings->copy(), it->second.wifi_requested,
                it->second.judges_requested, it->second.judges};
  }

  std::shared_ptr<platform::fake::FakeDnsSd> fake;
  std::string event;
};

TEST_F(JudgesRoute, RequestsThatCannotBeServed) {
  struct Case {
    const char* label;
    std::string body;
    const char* error;
  };
  // Text that fails to parse, or holds two values, gives the read error. Valid JSON with no usable
  // event id gives the tournament error, whether the id is absent, blank, or the body is not an
  // object. A command for an event with no Wi-Fi running is refused.
  const Case cases[] = {
      {"not JSON", "{\"type\":", "The Judge listener request could not be read."},
      {"two values", "{} {}", "The Judge listener request could not be read."},
      {"no event id", R"({"type":"judges.read"})", "Varnock could not tell which tournament this is."},
      {"blank ids", R"({"type":"judges.snapshot","eventId":"  ","sourceEventId":"\t"})",
       "Varnock could not tell which tournament this is."},
      {"not an object", "[1,2]", "Varnock could not tell which tournament this is."},
      {"command while judges are off", to_json_text(command("x-" + event, "approve")),
       "Tournament Wi-Fi is not running for this tournament."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(handle_judges_request(c.body), (Json{{"ok", false}, {"error", c.error}}));
  }
  // The inbox needs no event id and answers ok.
  EXPECT_EQ(judges(Json{{"type", "judges.inbox"}})["ok"], true);
}

TEST_F(JudgesRoute, EventIdFallsBackAndIsCut) {
  const std::string long_id = std::string(128, 'e');
  store_judge_snapshot(long_id, Json{{"tables", {1, 2}}});
  store_judge_snapshot(event, Json{{"tables", {7}}});
  // Event ids are cut to 128 characters, so long_id plus "tail" reads the snapshot stored under
  // long_id.
  EXPECT_EQ(judges(Json{{"eventId", long_id + "tail"}}), reading(false, Json::array(), {1, 2}));
  // A blank eventId falls back to sourceEventId, trimmed, which finds the tables {7}.
  EXPECT_EQ(judges(Json{{"eventId", "   "}, {"sourceEventId", " " + event + " "}}),
            reading(false, Json::array(), {7}));
}

// Types match only as exact lowercase strings. Anything else, including a number or no type, is
// handled as a read, even with command wifiStart. A non-list "tables" reads as empty.
TEST_F(JudgesRoute, UnknownTypesAreReadRequests) {
  store_judge_snapshot(event, Json{{"tables", "not a list"}});
  for (const Json& type : {Json("Judges.Command"), Json("judges.INBOX"), Json(5), Json()}) {
    Json body = command(event, "wifiStart");
    if (type.is_null()) {
      body.erase("type");
    } else {
      body["type"] = type;
    }
    EXPECT_EQ(judges(body), reading(false)) << type;
  }
  EXPECT_FALSE(seen());  // none of them started anything
}

TEST_F(JudgesRoute, StartStopAndRepeat) {
  // Stopping when nothing runs still answers with a reading.
  EXPECT_EQ(judges(command(event, "wifiStop")), reading(false));
  // Starting from the judges route requests judges but not players' Wi-Fi, and marks the event as
  // a tournament.
  ASSERT_EQ(judges(command(event, "wifiStart")), reading(true));
  auto first = seen();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->judges);
  EXPECT_FALSE(first->wifi);
  EXPECT_EQ(first->values.event_name, "Spring Open");
  EXPECT_TRUE(first->values.tournament);

  // A repeated start keeps the same port and one live advertisement.
  ASSERT_EQ(judges(command(event, "wifiStart")), reading(true));
  EXPECT_EQ(seen()->port, first->port);
  EXPECT_EQ(fake->live().size(), 1u);

  EXPECT_EQ(judges(command(event, "wifiStop")), reading(false));
  EXPECT_FALSE(seen());
  EXPECT_TRUE(fake->live().empty());
}

TEST_F(JudgesRoute, StartJoinsWhatTheWifiRouteAdvertises) {
  ASSERT_EQ(handle_wifi_request(to_json_text(Json{{"command", "start"}, {"eventId", event},
                                                  {"eventName", "Players Night"}, {"code", "JOIN-1"},
                                                  {"kind", "standard"}}))["ok"],
            true);
  auto before = seen();
  ASSERT_TRUE(before);
  // Joining a running players' advertisement reuses its port and listener. It keeps that
  // advertisement's name and code rather than "Spring Open", and it stays not a tournament.
  ASSERT_EQ(judges(command(event, "wifiStart")), reading(true));
  auto after = seen();
  EXPECT_EQ(after->port, before->port);
  EXPECT_EQ(after->listener, before->listener);
  EXPECT_EQ(after->values.event_name, "Players Night");
  EXPECT_EQ(after->values.code, "JOIN-1");
  EXPECT_FALSE(after->values.tournament);
  EXPECT_TRUE(after->wifi && after->judges);

  // An empty session code replaces the code and makes the event a tournament.
  judges(command(event, "assign", {{"sessionCode", ""}}));
  EXPECT_EQ(seen()->values.code, "");
  EXPECT_TRUE(seen()->values.tournament);

  // Judges off: the players' advertisement stays, and lists no judges.
  EXPECT_EQ(judges(command(event, "wifiStop")), reading(false));
  ASSERT_TRUE(seen());
  EXPECT_FALSE(seen()->judges);
}

TEST_F(JudgesRoute, SessionCodeIsRememberedForTheNextStart) {
  // A read's session code is kept for the next start. The 72 characters are cut to 64, leading
  // spaces kept: two spaces and 62 'c'.
  judges(Json{{"type", "judges.read"}, {"eventId", event}, {"sessionCode", "  " + std::string(70, 'c')}});
  ASSERT_EQ(judges(command(event, "wifiStart"))["ok"], true);
  EXPECT_EQ(seen()->values.code, "  " + std::string(62, 'c'));  // cut, not trimmed
}

TEST_F(JudgesRoute, CommandsReachTheListenerAndAnswerTheReading) {
  ASSERT_EQ(judges(command(event, "wifiStart"))["ok"], true);
  auto listener = seen()->listener;
  auto outbox = std::make_shared<local_network::OutgoingQueue>();
  // The listener is fed directly through on_judge_connected and on_judge_message. The outbox is
  // drained so that only later sends are checked.
  listener->on_judge_connected("c1", outbox);
  listener->on_judge_message("c1", Json{{"protocolVersion", 9}, {"type", "joinAsJudge"},
                                        {"judgeName", "Aiko"}, {"deviceID", "d1"}},
                             "key");
  while (outbox->try_take()) {
  }

  // Fields the join left out are listed as empty strings, or null for the ostrel fields.
  Json device{{"appVersion", ""}, {"approved", false}, {"deviceName", ""}, {"id", "c1"},
              {"name", "Aiko"}, {"ostrelEmail", nullptr}, {"ostrelPlayerId", nullptr},
              {"ostrelUserId", nullptr}, {"platform", ""}, {"tables", Json::array()}};
  EXPECT_EQ(judges(Json{{"type", "judges.read"}, {"eventId", event}}), reading(true, Json::array({device})));

  EXPECT_EQ(judges(command(event, "approve", {{"connectionId", "gone"}})),
            (Json{{"ok", false}, {"error", "That Judge is no longer connected."}}));
  // Command names are case-sensitive.
  EXPECT_EQ(judges(command(event, "Approve", {{"connectionId", "c1"}})),
            (Json{{"ok", false}, {"error", "Varnock does not know the Judge command Approve."}}));

  device["approved"] = true;
  // The connection id is trimmed before lookup.
  EXPECT_EQ(judges(command(event, "approve", {{"connectionId", " c1 "}})), reading(true, Json::array({device})));
  while (outbox->try_take()) {
  }

  device["tables"] = {2, 5};
  // The tables {5, 2, 5, "7", 3.5, 2^63} become {2, 5}. The string, the fraction and the value
  // beyond the signed 64-bit range are dropped, the duplicate 5 goes and the rest are sorted.
  EXPECT_EQ(judges(command(event, "assign",
                           {{"connectionId", "c1"}, {"tables", {5, 2, 5, "7", 3.5, 9223372036854775808ull}}})),
            reading(true, Json::array({device})));
  auto sent = outbox->try_take();
  ASSERT_TRUE(sent);
  EXPECT_EQ(Json::parse(sent->text)["message"], "Assigned tables: 2, 5.");
}

TEST_F(JudgesRoute, RepliesAndSnapshotsAlwaysSucceed) {
  const Json empty_ok{{"ok", true}, {"data", Json::object()}};
  // A reply to a connection that does not exist still answers ok with empty data.
  EXPECT_EQ(judges(Json{{"type", "judges.reply"}, {"eventId", event}, {"connectionId", "c"},
                        {"message", {{"fillState", true}}}}),
            empty_ok);
  EXPECT_EQ(judges(Json{{"type", "judges.snapshot"}, {"eventId", event}, {"snapshot", {{"tables", {3}}}}}),
            empty_ok);
  // The stored snapshot's tables appear in the next read.
  EXPECT_EQ(judges(Json{{"type", "judges.read"}, {"eventId", event}}), reading(false, Json::array(), {3}));
  // A snapshot without "snapshot" stores null.
  EXPECT_EQ(judges(Json{{"type", "judges.snapshot"}, {"eventId", event}}), empty_ok);
  ASSERT_NE(find_judge_snapshot(event), nullptr);
  EXPECT_TRUE(find_judge_snapshot(event)->is_null());
}

TEST_F(JudgesRoute, RegistrationFailureAddsNothing) {
  // The next DNS-SD registration fails with a timeout. The error nests the Wi-Fi service's
  // message, and no registry entry remains.
  fake->fail_next(platform::DnsSdFailure{platform::DnsSdFailure::Kind::Timeout, 0});
  LocalReply reply = judges(command(event, "wifiStart"));
  EXPECT_EQ(reply, (Json{{"ok", false},
                         {"error", "Varnock could not start Tournament Wi-Fi: Wi-Fi service failed: "
                                   "Windows did not answer in time."}}));
  EXPECT_FALSE(seen());
}

TEST_F(JudgesRoute, InboxCollectsEveryEvent) {
  const std::string other = testing::unique_event_id("route");
  ASSERT_EQ(judges(command(event, "wifiStart"))["ok"], true);
  ASSERT_EQ(judges(command(other, "wifiStart"))["ok"], true);
  // queue_judge_disconnect is called with the listener's mutex held. The listener is fetched under
  // the registry lock, which is released first.
  for (const std::string& e : {event, other}) {
    std::shared_ptr<JudgeListener> listener;
    {
      auto& r = wifi_registry();
      std::lock_guard lock(r.lock);
      listener = r.advertisements.at(e).judges;
    }
    std::lock_guard lock(listener->mutex);
    queue_judge_disconnect(*listener, "c-" + e);
  }
  // One inbox poll gathers items from every event, and the drain leaves the next poll empty.
  Json reply = judges(Json{{"type", "judges.inbox"}});
  ASSERT_EQ(reply["data"]["requests"].size(), 2u);
  EXPECT_EQ(judges(Json{{"type", "judges.inbox"}}), (Json{{"ok", true}, {"data", {{"requests", Json::array()}}}}));
}

}  // namespace
}  // namespace varnock::judge_listener
