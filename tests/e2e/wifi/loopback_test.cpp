// The Tournament Wi-Fi over loopback: the harness drives the "wifi" route with the DNS-SD fake and
// the simulated players' app connects to the ports it reports.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "local_network/tournament_listener.h"
#include "netctl_process.h"
#include "support/sim_device.h"

namespace varnock::testing {
namespace {

using namespace std::chrono_literals;
using local_network::AdvertisedSettings;

struct Registered {
  std::uint16_t port = 0;
  std::string name;
};

std::optional<Registered> next_registration(NetctlProcess& netctl) {
  auto line = netctl.error_line();
  if (!line) return std::nullopt;
  std::istringstream in(*line);
  std::string dnssd, verb;
  Registered r;
  in >> dnssd >> verb >> r.port;
  if (dnssd != "dnssd" || verb != "register") return std::nullopt;
  in.get();
  std::getline(in, r.name);
  return r;
}

TEST(WifiLoopback, PlayersAppIsToldEachEventsCode) {
  NetctlProcess netctl({"--dnssd=fake"});
  const nlohmann::json on = nlohmann::json::parse(R"({"ok":true,"data":{"status":"Accepting Zabrio players","wifi":true}})");
  ASSERT_EQ(netctl.request("wifi", {{"command", "start"}, {"eventId", "E1"}, {"eventName", "Spring Open"},
                                    {"code", "ONLINE-77"}, {"kind", "tournament"}}), on);
  auto first = next_registration(netctl);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "Spring Open");
  ASSERT_EQ(netctl.request("wifi", {{"command", "start"}, {"eventId", "E2"}, {"eventName", "Club Night"},
                                    {"code", "JOIN-5"}, {"kind", "standard"}}), on);
  auto second = next_registration(netctl);
  ASSERT_TRUE(second);
  EXPECT_NE(first->port, second->port);

  SimDevice a, b;
  ASSERT_TRUE(a.connect_to("127.0.0.1", first->port));
  ASSERT_TRUE(b.connect_to("127.0.0.1", second->port));
  ASSERT_TRUE(a.handshake());
  ASSERT_TRUE(b.handshake());
  EXPECT_NE(a.channel.network_session_id, b.channel.network_session_id);
  EXPECT_NE(a.channel.server_public_key_b64, b.channel.server_public_key_b64);
  ASSERT_TRUE(a.send_message(join_tournament_request("req-a")));
  ASSERT_TRUE(b.send_message(join_tournament_request("req-b")));
  EXPECT_EQ(a.read_message(), nlohmann::json::parse(R"({"accepted":false,
      "message":"This tournament runs in Online mode. Enter the code shown on Varnock.","protocolVersion":9,
      "requestID":"req-a","tournamentName":"Spring Open","type":"joinRejected","varnockSessionCode":"ONLINE-77",
      "zabrioConnectionMode":"ostrel"})"));
  EXPECT_EQ(b.read_message(), nlohmann::json::parse(R"({"accepted":false,
      "message":"Join this Standard Event through Ostrel in Zabrio.","protocolVersion":9,"requestID":"req-b",
      "standardEventCode":"JOIN-5","tournamentName":"Club Night","type":"joinRejected",
      "zabrioConnectionMode":"ostrel"})"));

  EXPECT_EQ(netctl.request("wifi", {{"command", "stop"}, {"eventId", "E1"}}),
            nlohmann::json::parse(R"({"ok":true,"data":{"wifi":false}})"));
  EXPECT_EQ(netctl.error_line(), "dnssd deregister Spring Open");
  EXPECT_TRUE(a.wait_closed());
  EXPECT_EQ(netctl.finish(), 0);
  EXPECT_TRUE(b.wait_closed()) << "end of input stops all Tournament Wi-Fi";
}

TEST(WifiLoopback, HarnessAnswersEveryLine) {
  NetctlProcess netctl({"--dnssd=fake"});
  EXPECT_EQ(netctl.request("wifi", "not json"),
            nlohmann::json::parse(R"({"ok":false,"error":"The Wi-Fi request could not be read."})"));
  EXPECT_EQ(netctl.request("wifi", {{"command", "fly"}}),
            nlohmann::json::parse(R"({"ok":false,"error":"Unknown Wi-Fi command."})"));
  EXPECT_EQ(netctl.request("judges", "{"),
            nlohmann::json::parse(R"({"ok":false,"error":"The Judge listener request could not be read."})"));
  EXPECT_EQ(netctl.finish(), 0);
}

class NullHandler : public local_network::JudgeHandler {
 public:
  void on_judge_connected(const std::string&, local_network::JudgeSender) override { ++connected; }
  local_network::JudgeOutcome on_judge_message(const std::string&, const Json&, const std::string&) override {
    return local_network::JudgeOutcome::not_handled();
  }
  void on_judge_disconnected(const std::string&) override { ++disconnected; }
  std::atomic<int> connected{0}, disconnected{0};
};

TEST(WifiLoopback, FiveHundredDevicesHandshakeAtOnce) {
  auto settings = std::make_shared<AdvertisedSettings>(AdvertisedSettings::Values{"Big Hall", "HALL", true});
  auto handler = std::make_shared<NullHandler>();
  auto listener = local_network::start_wifi_listener(settings, handler);
  ASSERT_TRUE(listener);
  constexpr int kDevices = 500;
  std::atomic<int> answered{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.emplace_back([&, i] {
      SimDevice d;
      if (!d.connect_to(i % 2 ? "127.0.0.1" : "::1", listener->port) && !d.connect_to("127.0.0.1", listener->port)) return;
      while (!go.load()) std::this_thread::yield();
      if (!d.handshake(20s)) return;
      if (!d.send_message(join_tournament_request(std::to_string(i)))) return;
      auto reply = d.read_message(20s);
      if (reply && (*reply)["varnockSessionCode"] == "HALL" && (*reply)["requestID"] == std::to_string(i)) ++answered;
    });
  }
  go = true;
  for (auto& t : devices) t.join();
  EXPECT_EQ(answered.load(), kDevices);
  listener->request_stop();
  for (int i = 0; i < 100 && handler->disconnected.load() < handler->connected.load(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handler->connected.load(), handler->disconnected.load());
}

TEST(WifiLoopback, ConnectionsPastTheCapAreClosedAtOnce) {
  auto settings = std::make_shared<AdvertisedSettings>(AdvertisedSettings::Values{"Cap", "C", true});
  auto listener = local_network::start_wifi_listener(settings, nullptr);
  ASSERT_TRUE(listener);
  std::vector<std::unique_ptr<SimDevice>> held;
  for (std::size_t i = 0; i < local_network::kMaxConnectionsPerListener; ++i) {
    held.push_back(std::make_unique<SimDevice>());
    ASSERT_TRUE(held.back()->connect_to("127.0.0.1", listener->port)) << i;
  }
  for (int i = 0; i < 200 && listener->open_connections->load() < local_network::kMaxConnectionsPerListener; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(listener->open_connections->load(), local_network::kMaxConnectionsPerListener);
  SimDevice extra;
  ASSERT_TRUE(extra.connect_to("127.0.0.1", listener->port));
  EXPECT_TRUE(extra.wait_closed(2s)) << "closed long before the handshake limit";
  // One of the held devices leaves; a newcomer is served again.
  held.pop_back();
  for (int i = 0; i < 200 && listener->open_connections->load() >= local_network::kMaxConnectionsPerListener; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  SimDevice next;
  ASSERT_TRUE(next.connect_to("127.0.0.1", listener->port));
  EXPECT_TRUE(next.handshake());
  listener->request_stop();
}

TEST(WifiLoopback, SilentDeviceIsClosedAfterTheHandshakeLimit) {
  auto settings = std::make_shared<AdvertisedSettings>(AdvertisedSettings::Values{"Quiet", "Q", true});
  auto handler = std::make_shared<NullHandler>();
  auto listener = local_network::start_wifi_listener(settings, handler);
  ASSERT_TRUE(listener);
  SimDevice d;
  ASSERT_TRUE(d.connect_to("127.0.0.1", listener->port));
  const auto started = std::chrono::steady_clock::now();
  // A hello that is bad keeps nothing alive.
  ASSERT_TRUE(d.send_line(R"({"type":"secureClientHello"})"));
  ASSERT_TRUE(d.wait_closed(8s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  for (int i = 0; i < 50 && handler->disconnected.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handler->connected.load(), 1);
  EXPECT_EQ(handler->disconnected.load(), 1);
  listener->request_stop();
}

}  // namespace
}  // namespace varnock::testing
