// Start and stop requests of both routes racing a start that waits in DNS-SD, ordered on the gated
// fake: every outcome must be what the requests give one after the other, in the order they reached
// the registry, and every answer must tell the state that results.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "judge_listener/judge_registry.h"
#include "local_network/wifi_registry.h"
#include "local_network/wifi_service.h"
#include "platform/fake/fake_dnssd.h"

namespace varnock::local_network {
namespace {

using namespace std::chrono_literals;

enum class Req { Start, Stop, WifiStart, WifiStop, StopAll };

const char* req_name(Req r) {
  switch (r) {
    case Req::Start: return "start";
    case Req::Stop: return "stop";
    case Req::WifiStart: return "wifiStart";
    case Req::WifiStop: return "wifiStop";
    case Req::StopAll: return "stopAll";
  }
  return "";
}

// Each request as its route gets it. Judges requests carry a session code, which a running or
// starting advertisement takes at once.
LocalReply send(Req r, const std::string& event, const std::string& code) {
  switch (r) {
    case Req::Start:
      return handle_wifi_request(to_json_text(Json{{"type", "floor.wifi"}, {"command", "start"}, {"eventId", event},
                                                   {"eventName", "Race"}, {"code", code}, {"kind", "standard"}}));
    case Req::Stop:
      return handle_wifi_request(to_json_text(Json{{"command", "stop"}, {"eventId", event}}));
    case Req::StopAll:
      return handle_wifi_request(to_json_text(Json{{"command", "stopAll"}, {"eventId", event}}));
    case Req::WifiStart:
    case Req::WifiStop:
      return handle_judges_request(to_json_text(Json{{"type", "judges.command"}, {"eventId", event},
                                                     {"eventName", "Race"}, {"command", req_name(r)},
                                                     {"sessionCode", code}}));
  }
  return {};
}

// "on" or "off" from either route's answer (the "wifi" route's "on" must be its whole success).
std::string said(Req r, const LocalReply& reply) {
  if (reply.value("ok", false) != true) return "error: " + reply.value("error", std::string());
  const Json& data = reply["data"];
  if (r == Req::WifiStart || r == Req::WifiStop) {
    if (data != Json{{"available", true}, {"wifi", data.value("wifi", false)}, {"onlineMode", true},
                     {"tables", Json::array()}, {"judges", Json::array()}}) {
      return "unexpected " + to_json_text(reply);
    }
  } else if (data != Json{{"wifi", false}} &&
             data != Json{{"status", "Accepting Zabrio players"}, {"wifi", true}}) {
    return "unexpected " + to_json_text(reply);
  }
  return data.value("wifi", false) ? "on" : "off";
}

// An event's place in the table: "none", or "wifi", "judges", "both" with its code.
struct Final {
  std::string flags;
  std::string code;
  bool operator==(const Final&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Final& f) { return os << f.flags << " " << f.code; }
const Final kNone{"none", ""};

struct Row {
  Req first;  // for event E, waiting in DNS-SD when the second arrives
  Req second;
  bool same_event;  // the second is for E, else for F
  const char* first_says;
  const char* second_says;
  Final e;
  Final f;
};

// The state table applied in arrival order: the first, then the second. A start that a later
// request switched off or restarted answers "off", at once.
const Row kRows[] = {
    {Req::Start, Req::Start, true, "off", "on", {"wifi", "SECOND"}, kNone},
    {Req::Start, Req::Start, false, "on", "on", {"wifi", "FIRST"}, {"wifi", "SECOND"}},
    {Req::Start, Req::Stop, true, "off", "off", kNone, kNone},
    {Req::Start, Req::Stop, false, "on", "off", {"wifi", "FIRST"}, kNone},
    {Req::Start, Req::WifiStart, true, "on", "on", {"both", "SECOND"}, kNone},
    {Req::Start, Req::WifiStart, false, "on", "on", {"wifi", "FIRST"}, {"judges", "SECOND"}},
    {Req::Start, Req::WifiStop, true, "on", "off", {"wifi", "SECOND"}, kNone},
    {Req::Start, Req::WifiStop, false, "on", "off", {"wifi", "FIRST"}, kNone},
    {Req::Start, Req::StopAll, true, "off", "off", kNone, kNone},
    {Req::Start, Req::StopAll, false, "off", "off", kNone, kNone},
    {Req::WifiStart, Req::Start, true, "on", "on", {"both", "SECOND"}, kNone},
    {Req::WifiStart, Req::Start, false, "on", "on", {"judges", "FIRST"}, {"wifi", "SECOND"}},
    {Req::WifiStart, Req::Stop, true, "on", "off", {"judges", "FIRST"}, kNone},
    {Req::WifiStart, Req::Stop, false, "on", "off", {"judges", "FIRST"}, kNone},
    {Req::WifiStart, Req::WifiStart, true, "on", "on", {"judges", "SECOND"}, kNone},
    {Req::WifiStart, Req::WifiStart, false, "on", "on", {"judges", "FIRST"}, {"judges", "SECOND"}},
    {Req::WifiStart, Req::WifiStop, true, "off", "off", kNone, kNone},
    {Req::WifiStart, Req::WifiStop, false, "on", "off", {"judges", "FIRST"}, kNone},
    {Req::WifiStart, Req::StopAll, true, "off", "off", kNone, kNone},
    {Req::WifiStart, Req::StopAll, false, "off", "off", kNone, kNone},
};

std::uint64_t arrivals() {
  auto& r = wifi_registry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.arrivals;
}

bool starts_settled() {
  return wait_for_wifi_registry([](const WifiRegistry& r) { return r.start_threads == 0 && r.starting.empty(); },
                                20s);
}

// What the table holds for the event; judge acceptance must follow the judges' flag.
Final final_of(const std::string& event) {
  auto& r = wifi_registry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.advertisements.find(event);
  if (it == r.advertisements.end()) return kNone;
  const Advertisement& ad = it->second;
  bool accepting;
  {
    std::lock_guard<std::mutex> judges(ad.judges->mutex);
    accepting = ad.judges->accepting;
  }
  EXPECT_EQ(accepting, ad.judges_requested) << event;
  EXPECT_FALSE(ad.listener.stop->load()) << event;
  const std::string flags = ad.wifi_requested ? (ad.judges_requested ? "both" : "wifi") : "judges";
  return Final{flags, ad.settings->copy().code};
}

class WifiRaces : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<platform::fake::FakeDnsSd>();
    platform::set_dnssd_publisher(fake);
  }
  void TearDown() override {
    fake->release_withdrawals();
    fake->open_gate();
    stop_all_wifi();
    EXPECT_TRUE(starts_settled());
    EXPECT_TRUE(fake->live().empty());
    EXPECT_TRUE(advertised_names().empty());
    platform::set_dnssd_publisher(nullptr);
  }
  std::shared_ptr<platform::fake::FakeDnsSd> fake;
};

TEST_F(WifiRaces, EveryPairAgainstAStartWaitingInDnsSd) {
  int n = 0;
  for (const Row& row : kRows) {
    const std::string e = "race-" + std::to_string(++n) + "-E";
    const std::string f = "race-" + std::to_string(n) + "-F";
    const std::string second_event = row.same_event ? e : f;
    SCOPED_TRACE(std::string(req_name(row.first)) + " waiting, then " + req_name(row.second) +
                 (row.same_event ? " (same event)" : " (another event)"));

    fake->close_gate();
    auto first = std::async(std::launch::async, [&] { return send(row.first, e, "FIRST"); });
    ASSERT_TRUE(fake->wait_for_waiting(1));
    const std::uint64_t before = arrivals();
    auto second = std::async(std::launch::async, [&] { return send(row.second, second_event, "SECOND"); });
    ASSERT_TRUE(wait_for_wifi_registry([&](const WifiRegistry& r) { return r.arrivals > before; }, 10s));

    // A start switched off while it waits answers without waiting for DNS-SD.
    std::string first_says;
    if (std::string(row.first_says) == "off") first_says = said(row.first, first.get());
    fake->open_gate();
    if (first_says.empty()) first_says = said(row.first, first.get());
    EXPECT_EQ(first_says, row.first_says);
    EXPECT_EQ(said(row.second, second.get()), row.second_says);

    ASSERT_TRUE(starts_settled());
    EXPECT_EQ(final_of(e), row.e);
    EXPECT_EQ(final_of(f), row.f);
    const std::size_t running = (row.e.flags != "none") + (row.f.flags != "none");
    EXPECT_EQ(fake->live().size(), running) << "what was overtaken is withdrawn";
    EXPECT_EQ(advertised_names().size(), running);

    stop_all_wifi();
    ASSERT_TRUE(starts_settled());
  }
}

// A players' start joins a judges' start that is still waiting, and the other way round; the later
// one's settings win, and the judges stay on through a players' stop.
TEST_F(WifiRaces, JoinedStartsShareOneAdvertisement) {
  fake->close_gate();
  auto judges = std::async(std::launch::async, [&] { return send(Req::WifiStart, "join", "J"); });
  ASSERT_TRUE(fake->wait_for_waiting(1));
  const std::uint64_t before = arrivals();
  auto players = std::async(std::launch::async, [&] { return send(Req::Start, "join", "P"); });
  ASSERT_TRUE(wait_for_wifi_registry([&](const WifiRegistry& r) { return r.arrivals > before; }, 10s));
  EXPECT_EQ(said(Req::Stop, send(Req::Stop, "join", "")), "off");
  fake->open_gate();
  EXPECT_EQ(said(Req::Start, players.get()), "off") << "its side was switched off before it came up";
  EXPECT_EQ(said(Req::WifiStart, judges.get()), "on");
  ASSERT_TRUE(starts_settled());
  EXPECT_EQ(final_of("join"), (Final{"judges", "P"}));
  EXPECT_EQ(fake->events().size(), 1u) << "one registration for both";
}

// A start whose registration fails answers with the failure; a request that joined it arrived
// after it, so it starts anew, as it would have on an empty table.
TEST_F(WifiRaces, AJoinedRequestStartsAnewWhenTheStartItJoinedFails) {
  fake->close_gate();
  fake->fail_next({platform::DnsSdFailure::Kind::Status, 7});
  auto players = std::async(std::launch::async, [&] { return send(Req::Start, "fails", "P"); });
  ASSERT_TRUE(fake->wait_for_waiting(1));
  const std::uint64_t before = arrivals();
  auto judges = std::async(std::launch::async, [&] { return send(Req::WifiStart, "fails", "J"); });
  ASSERT_TRUE(wait_for_wifi_registry([&](const WifiRegistry& r) { return r.arrivals > before; }, 10s));
  fake->open_gate();
  EXPECT_EQ(said(Req::Start, players.get()), "error: Wi-Fi service failed: Windows DNS-SD error 7");
  EXPECT_EQ(said(Req::WifiStart, judges.get()), "on");
  ASSERT_TRUE(starts_settled());
  EXPECT_EQ(final_of("fails"), (Final{"judges", "J"}));
}

// A daemon that stops answering: the withdrawal gives up at its limit, and the registry serves other
// events meanwhile.
TEST_F(WifiRaces, AStalledWithdrawalHoldsUpNoOtherEvent) {
  ASSERT_EQ(said(Req::Start, send(Req::Start, "stalled", "S")), "on");
  fake->stall_withdrawals();
  const auto began = std::chrono::steady_clock::now();
  auto stop = std::async(std::launch::async, [&] { return send(Req::Stop, "stalled", ""); });
  ASSERT_TRUE(fake->wait_for_stalled(1));

  EXPECT_EQ(said(Req::Start, send(Req::Start, "other", "O")), "on");
  EXPECT_EQ(said(Req::WifiStart, send(Req::WifiStart, "judges", "J")), "on");
  EXPECT_EQ(final_of("stalled"), kNone) << "removed from the table at once";

  EXPECT_EQ(said(Req::Stop, stop.get()), "off");
  EXPECT_GE(std::chrono::steady_clock::now() - began, kWithdrawWait);
  EXPECT_TRUE(fake->wait_for_stalled(1, 0ms)) << "the daemon still has not answered";
  // Every event is named "Race": the two running ones hold a name each, and the stalled one's is
  // free again (either of the others may have taken "Race" itself, once the wait let it go).
  auto names = advertised_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names.size(), 2u) << "its name is free again";
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  fake->release_withdrawals();
}

}  // namespace
}  // namespace varnock::local_network
