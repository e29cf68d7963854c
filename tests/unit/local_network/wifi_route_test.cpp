/*
 * Tests the "floor.wifi" route end to end against a gated fake DNS-SD publisher installed per
 * test. Bodies go in as JSON text through handle_wifi_request, and assertions read the registry
 * under its lock to see each event's port, settings and request flags. Teardown opens the gate,
 * stops everything, waits for start threads to drain and checks that no registration or advertised
 * name is left, so a leak fails in the test that made it. The last test builds Advertisement
 * values by hand to show that replacing or destroying one stops its listener and withdraws its
 * registration.
 */
#include "local_network/wifi_service.h"

#include <gtest/gtest.h>

#include <future>

#include "judge_listener/judge_registry.h"
#include "local_network/wifi_registry.h"
#include "platform/fake/fake_dnssd.h"

namespace varnock::local_network {
namespace {

// A complete start body; kind defaults to "tournament", and tests needing another kind or no name
// edit the returned Json.
Json start_body(const std::string& event, const std::string& name, const std::string& code,
                const std::string& kind = "tournament") {
  return Json{{"type", "floor.wifi"}, {"id", 7},     {"command", "start"}, {"eventId", event},
              {"eventName", name},    {"code", code}, {"kind", kind}};
}
LocalReply call(const Json& body) { return handle_wifi_request(to_json_text(body)); }
std::future<LocalReply> call_async(const Json& body) {
  // The lambda captures body by value, so the thread keeps its own copy after the caller's Json is
  // gone.
  return std::async(std::launch::async, [body] { return call(body); });
}

// Replies are compared as whole objects, so any extra or missing field in an answer fails the
// test.
const Json kOn = Json::parse(R"({"ok":true,"data":{"status":"Accepting Zabrio players","wifi":true}})");
const Json kOff = Json::parse(R"({"ok":true,"data":{"wifi":false}})");

class WifiRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<platform::fake::FakeDnsSd>();
    platform::set_dnssd_publisher(fake);
  }
  // The gate is opened before stopping, so a start still blocked in the fake can finish and let
  // start_threads reach zero.
  void TearDown() override {
    fake->open_gate();
    stop_all_wifi();
    EXPECT_TRUE(starts_ended());
    EXPECT_TRUE(fake->live().empty());
    EXPECT_TRUE(advertised_names().empty());
    platform::set_dnssd_publisher(nullptr);
  }

  // Starts that were overtaken finish on their own threads.
  static bool starts_ended() {
    // Only the thread count is awaited here, with a 20 second limit; a false result is reported by
    // the caller's expectation.
    return wait_for_wifi_registry([](const WifiRegistry& r) { return r.start_threads == 0; },
                                  std::chrono::seconds(20));
  }

  // What the registry holds for the event: {port, code, wifi_requested, judges_requested}, or none.
  struct Seen {
    std::uint16_t port;
    AdvertisedSettings::Values values;
    bool wifi;
    bool judges;
  };
  // Values are copied out while the lock is held, so the result stays valid after it is released.
  std::optional<Seen> seen(const std::string& event) {
    auto& r = wifi_registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.advertisements.find(event);
    if (it == r.advertisements.end()) return std::nullopt;
    return Seen{it->second.listener.port, it->second.settings->copy(), it->second.wifi_requested,
                it->second.judges_requested};
  }
  std::uint64_t generation(const std::string& event) {
    auto& r = wifi_registry();
    std::lock_guard<std::mutex> hold(r.lock);
    return wifi_generation(r, event);
  }
  // What the judges route's "wifiStart" leaves behind, made by hand.
  void insert_judges_advertisement(const std::string& event, const std::string& code) {
    // Values are name, code and tournament flag, in that order, as the tests read them back.
    auto settings = std::make_shared<AdvertisedSettings>(AdvertisedSettings::Values{"Judges", code, true});
    auto judges = judge_listener::new_judge_listener(event, "Judges");
    // Nothing is registered with the fake here, so a later start that reuses this listener leaves
    // fake->events() empty.
    auto listener = start_wifi_listener(settings, judges);
    ASSERT_TRUE(listener);
    auto& r = wifi_registry();
    std::lock_guard<std::mutex> hold(r.lock);
    Advertisement ad;
    ad.listener = *listener;
    ad.settings = settings;
    ad.judges = judges;
    ad.judges_requested = true;
    r.advertisements[event] = std::move(ad);
  }

  std::shared_ptr<platform::fake::FakeDnsSd> fake;
};

TEST_F(WifiRoute, RefusalsChangeNothing) {
  ASSERT_EQ(call(start_body("R1", "Open", "C1")), kOn);
  const auto before = seen("R1");
  struct Case {
    std::string body;
    const char* error;
  };
  // Covers unreadable text (truncated, trailing junk, a leading byte-order mark, nesting 300
  // deep), non-object bodies, commands that differ in case, spacing or type, and a start whose
  // code is absent or not a string.
  const std::vector<Case> cases = {
      {"{", "The Wi-Fi request could not be read."},
      {"{\"command\":\"start\"} x", "The Wi-Fi request could not be read."},
      {"\xEF\xBB\xBF{\"command\":\"stopAll\"}", "The Wi-Fi request could not be read."},
      {std::string(300, '[') + std::string(300, ']'), "The Wi-Fi request could not be read."},
      {"[\"stopAll\"]", "Unknown Wi-Fi command."},
      {"42", "Unknown Wi-Fi command."},
      {R"({"command":"StopAll"})", "Unknown Wi-Fi command."},
      {R"({"command":" stopAll"})", "Unknown Wi-Fi command."},
      {R"({"command":"stopAllstopAllstopAll"})", "Unknown Wi-Fi command."},
      {R"({"command":7})", "Unknown Wi-Fi command."},
      {R"({"command":"start","eventId":"R1","eventName":"Other"})", "There is no code to broadcast."},
      {R"({"command":"start","eventId":"R1","code":7})", "There is no code to broadcast."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle_wifi_request(c.body), Json({{"ok", false}, {"error", c.error}})) << c.body;
  }
  ASSERT_TRUE(seen("R1"));
  // The refusals must not have restarted R1: same port, same code.
  EXPECT_EQ(seen("R1")->port, before->port);
  EXPECT_EQ(seen("R1")->values.code, "C1");
}

TEST_F(WifiRoute, AdvertisedNamesAndKinds) {
  struct Case {
    Json name;
    std::string kind;
    std::string advertised;
    bool tournament;
  };
  // Blank, missing or empty names advertise "Varnock"; only the exact lowercase kind "tournament"
  // sets the flag. The 60-byte name of 10 spaces and 50 'y' yields 38 'y', so the cut to 48 bytes
  // comes before the leading spaces are trimmed.
  const std::vector<Case> cases = {
      {"  \t ", "tournament", "Varnock", true},
      {nullptr, "Tournament", "Varnock", false},
      {"", "", "Varnock", false},
      {std::string(60, 'x'), "standard", std::string(48, 'x'), false},
      {std::string(10, ' ') + std::string(50, 'y'), "tournament", std::string(38, 'y'), true},
      {"\xE3\x80\x80Spring\xC2\xA0", "tournament", "Spring", true},  // ideographic and no-break spaces
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string event = "N" + std::to_string(n++);
    Json body = start_body(event, "", "CODE", c.kind);
    if (c.name.is_null()) body.erase("eventName"); else body["eventName"] = c.name;
    ASSERT_EQ(call(body), kOn);
    auto s = seen(event);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->values.event_name, c.advertised);
    EXPECT_EQ(s->values.tournament, c.tournament);
    // A prefix check, since the registered name may carry a suffix added to keep it unique.
    EXPECT_EQ(fake->events().back().name.rfind(c.advertised, 0), 0u);
    // Stopping each event keeps only one case live at a time.
    call(Json{{"command", "stop"}, {"eventId", event}});
  }
}

TEST_F(WifiRoute, RestartTakesANewPortUnderTheSameName) {
  ASSERT_EQ(call(start_body("S1", "Club Night", "A")), kOn);
  const auto first = seen("S1")->port;
  ASSERT_EQ(call(start_body("S1", "Club Night", "A")), kOn);
  EXPECT_NE(seen("S1")->port, first);
  // Only the new port is live, so the first registration was withdrawn on restart.
  EXPECT_EQ(fake->live(), std::vector<std::string>{"Club Night:" + std::to_string(seen("S1")->port)});
  // Two events with one name at once.
  ASSERT_EQ(call(start_body("S2", "Club Night", "B")), kOn);
  // A second live event with the same name registers with " (2)" appended.
  EXPECT_EQ(fake->events().back().name, "Club Night (2)");
  // An empty event id is an ordinary key.
  ASSERT_EQ(call(start_body("", "Empty", "E")), kOn);
  EXPECT_TRUE(seen(""));
  EXPECT_EQ(call(Json{{"command", "stop"}, {"eventId", ""}}), kOff);
  EXPECT_FALSE(seen(""));
}

TEST_F(WifiRoute, StopAdvancesTheGenerationEvenWithNothingRunning) {
  const auto g = generation("G1");
  // A stop on an unknown event still answers off and bumps the generation by one.
  EXPECT_EQ(call(Json{{"command", "stop"}, {"eventId", "G1"}}), kOff);
  EXPECT_EQ(generation("G1"), g + 1);
}

TEST_F(WifiRoute, JudgesKeepTheAdvertisementUp) {
  insert_judges_advertisement("J1", "OLD");
  const auto port = seen("J1")->port;
  // Joining the judge-only advertisement keeps its listener and port, takes the new code and kind,
  // and sets both flags without a new registration.
  ASSERT_EQ(call(start_body("J1", "New Name", "NEW", "standard")), kOn);
  auto s = seen("J1");
  EXPECT_EQ(s->port, port) << "same listener";
  EXPECT_EQ(s->values.code, "NEW");
  EXPECT_FALSE(s->values.tournament);
  EXPECT_TRUE(s->wifi && s->judges);
  EXPECT_TRUE(fake->events().empty()) << "no new registration";

  // A players' stop only clears the wifi flag while judges still need the entry; stop_event_wifi
  // removes it entirely.
  EXPECT_EQ(call(Json{{"command", "stop"}, {"eventId", "J1"}}), kOff);
  ASSERT_TRUE(seen("J1"));
  EXPECT_FALSE(seen("J1")->wifi);
  stop_event_wifi("J1");
  EXPECT_FALSE(seen("J1"));
}

TEST_F(WifiRoute, RaceStopAllWhileStartWaits) {
  insert_judges_advertisement("W3-judges", "J");
  fake->close_gate();
  auto start = call_async(start_body("W3", "Everything", "C"));
  ASSERT_TRUE(fake->wait_for_waiting(1));
  // stopAll answers at once, even with a start blocked in DNS-SD, and also removes advertisements
  // that only judges requested.
  EXPECT_EQ(call(Json{{"command", "stopAll"}}), kOff);
  EXPECT_FALSE(seen("W3-judges")) << "judge-only advertisements go too";
  fake->open_gate();
  // The start that was overtaken answers off once the gate opens and leaves no entry or live
  // registration behind.
  EXPECT_EQ(start.get(), kOff);
  EXPECT_FALSE(seen("W3"));
  ASSERT_TRUE(starts_ended());
  EXPECT_TRUE(fake->live().empty());
}

TEST_F(WifiRoute, RegistrationFailureStopsTheNewListener) {
  // The failure status surfaces in the error text, and no entry for the event remains in the
  // registry.
  fake->fail_next({platform::DnsSdFailure::Kind::Status, 5});
  EXPECT_EQ(call(start_body("F1", "Fails", "C")),
            Json({{"ok", false}, {"error", "Wi-Fi service failed: Windows DNS-SD error 5"}}));
  EXPECT_FALSE(seen("F1"));
}

}  // namespace
}  // namespace varnock::local_network

namespace varnock::local_network {
namespace {

// No fixture here, so the fake is installed and cleared by hand.
TEST(AdvertisementDrop, ReplacingOrDestroyingStopsTheListenerAndWithdraws) {
  auto fake = std::make_shared<platform::fake::FakeDnsSd>();
  platform::set_dnssd_publisher(fake);
  auto make = [&](const std::string& name) {
    auto settings = std::make_shared<AdvertisedSettings>(AdvertisedSettings::Values{name, "C", false});
    auto listener = start_wifi_listener(settings, nullptr);
    EXPECT_TRUE(listener);
    Advertisement ad;
    ad.listener = *listener;
    ad.settings = settings;
    ad.registration = advertise_lan_service(name, kServiceType, listener->port, kRegisterWait).value();
    ad.wifi_requested = true;
    return ad;
  };
  Advertisement held = make("Old");
  auto old_stop = held.listener.stop;
  // Assigning over the held advertisement must stop the old listener and withdraw its
  // registration, leaving only "New:" live.
  held = make("New");
  EXPECT_TRUE(old_stop->load());
  ASSERT_EQ(fake->live().size(), 1u);
  EXPECT_EQ(fake->live()[0].rfind("New:", 0), 0u);
  auto new_stop = held.listener.stop;
  { Advertisement gone = std::move(held); }
  EXPECT_TRUE(new_stop->load());
  EXPECT_TRUE(fake->live().empty());
  EXPECT_TRUE(advertised_names().empty());
  platform::set_dnssd_publisher(nullptr);
}

}  // namespace
}  // namespace varnock::local_network
