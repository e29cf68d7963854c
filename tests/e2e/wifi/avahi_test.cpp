// The Tournament Wi-Fi against a real avahi-daemon. Runs inside scripts/with-netns-avahi, which sets
// VARNOCK_TEST_AVAHI=1 once its private daemon is up; elsewhere these tests skip, except under CI,
// where a missing daemon is a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "netctl_process.h"
#include "support/sim_device.h"

namespace varnock::testing {
namespace {

using namespace std::chrono_literals;

bool avahi_available() {
  const char* on = std::getenv("VARNOCK_TEST_AVAHI");
  return on != nullptr && std::string(on) == "1";
}

#define REQUIRE_AVAHI()                                                                        \
  do {                                                                                         \
    if (!avahi_available()) {                                                                  \
      if (under_ci()) FAIL() << "CI is set but no avahi-daemon runs (use scripts/with-netns-avahi)"; \
      GTEST_SKIP() << "no private avahi-daemon (run under scripts/with-netns-avahi)";         \
    }                                                                                          \
  } while (0)

// avahi-browse -p writes "\DDD" (decimal) for bytes outside plain ASCII and for separators.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 1 && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Resolved {
  std::string protocol, name, host, address, txt;
  std::uint16_t port = 0;
};

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, ';')) parts.push_back(part);
  if (!line.empty() && line.back() == ';') parts.push_back("");
  return parts;
}

std::vector<Resolved> browse() {
  std::vector<Resolved> out;
  // Bounded: a resolution the daemon never answers can keep avahi-browse -t from ending; a cut-off
  // listing is read as far as it got and the caller looks again.
  std::istringstream in(run_capture("timeout 10 avahi-browse -rpt _varnock._tcp 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line);
    if (f.size() < 10 || f[0] != "=") continue;
    out.push_back({f[2], unescape(f[3]), f[6], f[7], f[9], static_cast<std::uint16_t>(std::stoi(f[8]))});
  }
  return out;
}

// The daemon publishes and withdraws on its own schedule (probing, announcing, goodbyes), slower on
// a busy machine: looked for again until two minutes have passed.
std::vector<Resolved> wait_for(const std::string& name, bool present) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    auto all = browse();
    std::vector<Resolved> mine;
    for (auto& r : all) {
      if (r.name == name) mine.push_back(r);
    }
    if (present ? !mine.empty() : mine.empty()) return mine;
    std::this_thread::sleep_for(200ms);
  }
  return present ? std::vector<Resolved>{} : std::vector<Resolved>{Resolved{}};
}

TEST(WifiAvahi, AdvertisedEventIsFoundJoinedAndWithdrawn) {
  REQUIRE_AVAHI();
  NetctlProcess netctl({});
  const std::string name = "Spring Open \xE9\xBA\xBB\xE9\x9B\x80";  // 麻雀
  auto reply = netctl.request("wifi", {{"command", "start"}, {"eventId", "E1"}, {"eventName", name},
                                       {"code", "ONLINE-77"}, {"kind", "tournament"}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(*reply, nlohmann::json::parse(R"({"ok":true,"data":{"status":"Accepting Zabrio players","wifi":true}})"));

  auto found = wait_for(name, true);
  ASSERT_FALSE(found.empty()) << "the instance shows up in a browse";
  bool joined = false;
  for (const auto& r : found) {
    EXPECT_EQ(r.txt, "") << "no text records";
    if (r.protocol != "IPv4") continue;
    SimDevice d;
    ASSERT_TRUE(d.connect_to(r.address, r.port)) << r.address << ":" << r.port;
    ASSERT_TRUE(d.handshake());
    ASSERT_TRUE(d.send_message(join_tournament_request("avahi-1")));
    auto answer = d.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["varnockSessionCode"], "ONLINE-77");
    EXPECT_EQ((*answer)["tournamentName"], name);
    joined = true;
  }
  EXPECT_TRUE(joined);
  // Both address families lead to the same port: the listener is dual-stack.
  std::set<std::uint16_t> ports;
  for (const auto& r : found) ports.insert(r.port);
  EXPECT_EQ(ports.size(), 1u);

  ASSERT_EQ(netctl.request("wifi", {{"command", "stop"}, {"eventId", "E1"}}),
            nlohmann::json::parse(R"({"ok":true,"data":{"wifi":false}})"));
  EXPECT_TRUE(wait_for(name, false).empty()) << "the instance is gone after stop";
  EXPECT_EQ(netctl.finish(), 0);
}

TEST(WifiAvahi, SameNameTwiceGetsASuffix) {
  REQUIRE_AVAHI();
  NetctlProcess netctl({});
  for (const char* id : {"A", "B"}) {
    ASSERT_EQ((*netctl.request("wifi", {{"command", "start"}, {"eventId", id}, {"eventName", "Twin"},
                                        {"code", id}, {"kind", "standard"}}))["ok"], true);
  }
  EXPECT_FALSE(wait_for("Twin", true).empty());
  EXPECT_FALSE(wait_for("Twin (2)", true).empty());
  EXPECT_EQ(netctl.finish(), 0);
  EXPECT_TRUE(wait_for("Twin", false).empty()) << "end of input withdraws everything";
}

TEST(WifiAvahi, NamesDifferingOnlyInLetterCaseAreBothFound) {
  REQUIRE_AVAHI();
  NetctlProcess netctl({});
  // The daemon takes the two for one name; the second is advertised with the suffix.
  const std::pair<const char*, const char*> events[] = {{"A", "Spring Open"}, {"B", "SPRING OPEN"}};
  for (const auto& [id, name] : events) {
    auto reply = netctl.request("wifi", {{"command", "start"}, {"eventId", id}, {"eventName", name},
                                         {"code", id}, {"kind", "standard"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, nlohmann::json::parse(R"({"ok":true,"data":{"status":"Accepting Zabrio players","wifi":true}})"))
        << name;
  }
  auto first = wait_for("Spring Open", true);
  auto second = wait_for("SPRING OPEN (2)", true);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first.front().port, second.front().port);
  EXPECT_EQ(netctl.finish(), 0);
}

}  // namespace
}  // namespace varnock::testing
