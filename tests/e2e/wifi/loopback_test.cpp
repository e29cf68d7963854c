// The Tournament Wi-Fi over loopback: the harness drives the "wifi" route with the DNS-SD fake and
// the simulated players' app connects to the ports it reports.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "local_network/tournament_listener.h"
#include "local_network/wifi_registry.h"
#include "local_network/wifi_service.h"
#include "platform/fake/fake_dnssd.h"
#include "netctl_process.h"
#include "support/held_child.h"
#include "support/process_measures.h"
#include "support/sim_device.h"
#include "support/wifi_teardown.h"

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
      // All connect at once; connecting before the start would run each handshake limit while the
      // test is still starting the other threads.
      while (!go.load()) std::this_thread::yield();
      // A venue's devices come from many addresses: at most 32 share one; a few use IPv6.
      const bool v6 = i < 16;
      if (!(v6 && d.connect_to("::1", listener->port)) &&
          !d.connect_to("127.0.0.1", listener->port, "127.1." + std::to_string(i / 16) + ".1")) {
        return;
      }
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
    const std::string source = "127.2." + std::to_string(i / local_network::kMaxConnectionsPerPeer) + ".1";
    ASSERT_TRUE(held.back()->connect_to("127.0.0.1", listener->port, source)) << i;
    // Held devices finish their handshake, so none is closed by the handshake limit while a loaded
    // machine is still taking up the rest.
    ASSERT_TRUE(held.back()->handshake(20s)) << i;
  }
  for (int i = 0; i < 2000 && listener->open_connections->load() < local_network::kMaxConnectionsPerListener; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(listener->open_connections->load(), local_network::kMaxConnectionsPerListener);
  SimDevice extra;
  ASSERT_TRUE(extra.connect_to("127.0.0.1", listener->port, "127.2.200.1"));
  EXPECT_TRUE(extra.wait_closed(2s)) << "closed long before the handshake limit";
  // One of the held devices leaves; a newcomer is served again.
  held.pop_back();
  for (int i = 0; i < 2000 && listener->open_connections->load() >= local_network::kMaxConnectionsPerListener; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  SimDevice next;
  ASSERT_TRUE(next.connect_to("127.0.0.1", listener->port, "127.2.201.1"));
  EXPECT_TRUE(next.handshake());
  listener->request_stop();
}

TEST(WifiLoopback, SilentDeviceIsClosedAfterTheHandshakeLimit) {
  auto settings = std::make_shared<AdvertisedSettings>(AdvertisedSettings::Values{"Quiet", "Q", true});
  auto handler = std::make_shared<NullHandler>();
  auto listener = local_network::start_wifi_listener(settings, handler);
  ASSERT_TRUE(listener);
  SimDevice d;
  // Read before the connection exists: the listener's limit runs from its accept, which may come
  // before this thread runs again after the connect.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.connect_to("127.0.0.1", listener->port));
  // A hello that is bad keeps nothing alive.
  ASSERT_TRUE(d.send_line(R"({"type":"secureClientHello"})"));
  ASSERT_TRUE(d.wait_closed(8s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  // The handler hears of the close on the listener's thread, after the socket is closed.
  for (int i = 0; i < 500 && handler->disconnected.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handler->connected.load(), 1);
  EXPECT_EQ(handler->disconnected.load(), 1);
  listener->request_stop();
}


// ---- hostile clients ----

// The soft descriptor limit of this process, for one test.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// A child process that opens `connections` idle connections to 127.0.0.1:port, spread over
// `addresses` source addresses 127.<octet>.0.1, 127.<octet>.0.2, ..., and holds them until the flood
// ends. The child has its own descriptor limit, so this process's limit stays the shell's.
class Flood {
 public:
  Flood(std::uint16_t port, int connections, int addresses, int octet)
      : fds_(static_cast<std::size_t>(connections), -1), child_([&](int report, int hold) {
          rlimit limit{};
          ::getrlimit(RLIMIT_NOFILE, &limit);
          limit.rlim_cur = limit.rlim_max;
          ::setrlimit(RLIMIT_NOFILE, &limit);
          int opened = 0;
          for (int i = 0; i < connections; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) break;
            sockaddr_in from{};
            from.sin_family = AF_INET;
            const unsigned host = static_cast<unsigned>(i % addresses) + 1;
            from.sin_addr.s_addr = htonl((127u << 24) | (static_cast<unsigned>(octet) << 16) | host);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
              ::close(fd);
              continue;
            }
            fds_[static_cast<std::size_t>(i)] = fd;
            ++opened;
          }
          [[maybe_unused]] auto w = ::write(report, &opened, sizeof opened);
          HeldChild::hold_until_released(hold);
        }) {}

  // Connections the child opened, once it has opened them all; -1 when it did not say in time.
  int wait_opened(std::chrono::milliseconds limit) {
    if (child_.report_fd() < 0) return -1;
    pollfd p{child_.report_fd(), POLLIN, 0};
    int opened = -1;
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
        ::read(child_.report_fd(), &opened, sizeof opened) != static_cast<ssize_t>(sizeof opened)) {
      opened = -1;
    }
    return opened;
  }
  // The child closes every connection and ends.
  void end() { child_.end(); }

 private:
  std::vector<int> fds_;  // filled in the child only
  HeldChild child_;
};

// A device from `source` joins the event on `port` as the players' app does; answers its code.
std::string join_code(std::uint16_t port, const std::string& host, const std::string& source) {
  SimDevice d;
  if (!d.connect_to(host, port, source) || !d.handshake()) return "";
  if (!d.send_message(join_tournament_request("probe"))) return "";
  auto reply = d.read_message();
  return reply ? reply->value("varnockSessionCode", reply->value("standardEventCode", "")) : "";
}

class WifiFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<platform::fake::FakeDnsSd>();
    platform::set_dnssd_publisher(fake);
  }
  void TearDown() override {
    stop_all_wifi_and_wait();
  }
  static nlohmann::json start(const std::string& id, const std::string& code) {
    return nlohmann::json::parse(local_network::handle_wifi_request(
        nlohmann::json{{"command", "start"}, {"eventId", id}, {"eventName", id}, {"code", code}, {"kind", "tournament"}}
            .dump()).dump());
  }
  static std::uint16_t port_of(const std::string& id) {
    auto& r = local_network::wifi_registry();
    std::lock_guard lock(r.lock);
    auto it = r.advertisements.find(id);
    return it == r.advertisements.end() ? 0 : it->second.listener.port;
  }
  static std::size_t open_on(const std::string& id) {
    auto& r = local_network::wifi_registry();
    std::lock_guard lock(r.lock);
    auto it = r.advertisements.find(id);
    return it == r.advertisements.end() ? 0 : it->second.listener.open_connections->load();
  }

  std::shared_ptr<platform::fake::FakeDnsSd> fake;
};

const nlohmann::json kAccepting =
    nlohmann::json::parse(R"({"ok":true,"data":{"status":"Accepting Zabrio players","wifi":true}})");

TEST_F(WifiFlood, TwoThousandConnectionsFromOneAddressAtTheUsualDescriptorLimit) {
  SoftDescriptorLimit limit(1'024);
  ASSERT_TRUE(limit.set());
  ASSERT_EQ(start("Flooded", "F-1"), kAccepting);
  const std::uint16_t port = port_of("Flooded");
  const std::size_t before = open_descriptors();

  Flood flood(port, 2'000, 1, 0);  // all from 127.0.0.1
  ASSERT_EQ(flood.wait_opened(120s), 2'000) << "the system took every connection up";
  // Accepted in arrival order: once a later device is answered, the whole flood was taken up.
  EXPECT_EQ(join_code(port, "127.0.0.1", "127.0.0.2"), "F-1");
  const std::size_t flooded = open_on("Flooded");
  const std::size_t during = open_descriptors();
  EXPECT_LE(flooded, local_network::kMaxConnectionsPerPeer + 1);
  EXPECT_LE(during - std::min(during, before), local_network::kMaxConnectionsPerPeer + 4);
  std::printf("flood of 2000 from one address: %zu connections kept, %zu -> %zu descriptors\n", flooded, before,
              during);

  // Other devices, over both families, and a second event with a device of its own.
  EXPECT_EQ(join_code(port, "127.0.0.1", "127.0.0.3"), "F-1");
  if (SimDevice v6; v6.connect_to("::1", port)) {
    EXPECT_EQ(join_code(port, "::1", ""), "F-1");
  }
  ASSERT_EQ(start("Second", "S-2"), kAccepting);
  EXPECT_EQ(join_code(port_of("Second"), "127.0.0.1", "127.0.0.4"), "S-2");
  EXPECT_EQ(join_code(port_of("Second"), "127.0.0.1", ""), "S-2") << "the flooding address is served elsewhere";
}

TEST_F(WifiFlood, ConnectionsFromManyAddressesStayWithinTheProcessBudget) {
  SoftDescriptorLimit limit(1'024);
  ASSERT_TRUE(limit.set());
  const std::size_t budget = local_network::connection_budget();
  ASSERT_EQ(budget, 1'024 - local_network::kDescriptorReserve);
  ASSERT_EQ(start("Crowded", "C-1"), kAccepting);
  const std::uint16_t port = port_of("Crowded");

  // 40 addresses of 30 connections: no address passes its own limit, all of them the budget.
  Flood flood(port, 1'200, 40, 3);
  ASSERT_EQ(flood.wait_opened(120s), 1'200);
  // Once this one has been answered or turned away, the flood before it has been taken up.
  join_code(port, "127.0.0.1", "127.0.0.5");
  EXPECT_LE(local_network::open_connections_in_all(), budget);
  EXPECT_LT(open_descriptors(), 1'024 - local_network::kDescriptorReserve / 2)
      << "the shell's own files keep their room";
  std::printf("flood of 1200 from 40 addresses: %zu connections in all (budget %zu), %zu descriptors\n",
              local_network::open_connections_in_all(), budget, open_descriptors());
  // A second event still starts: its listener and DNS-SD are outside the budget.
  ASSERT_EQ(start("Another", "A-2"), kAccepting);

  // Once the flood leaves, devices are served again.
  flood.end();
  std::string code;
  for (int i = 0; i < 100 && code.empty(); ++i) {
    code = join_code(port, "127.0.0.1", "127.0.0.6");
    if (code.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(code, "C-1");
}

// Many events running and a flood filling the connection budget, at the usual descriptor limit: the
// listeners' own descriptors are counted in the budget, so the reserve still lets the promised
// number of new events start, and what it keeps beyond them stays the shell's own.
TEST(WifiLoopback, NewEventsStillStartWithManyRunningAndTheBudgetFull) {
  std::optional<NetctlProcess> netctl;
  {
    SoftDescriptorLimit limit(1'024);  // the child's limit; this process's own comes back
    ASSERT_TRUE(limit.set());
    netctl.emplace(std::vector<std::string>{"--dnssd=fake"});
  }
  const std::string pid = std::to_string(netctl->pid());
  const nlohmann::json accepting =
      nlohmann::json::parse(R"({"ok":true,"data":{"status":"Accepting Zabrio players","wifi":true}})");
  auto start = [&](int n) {
    const std::string id = "E" + std::to_string(n);
    return netctl->request("wifi", {{"command", "start"}, {"eventId", id}, {"eventName", id}, {"code", "C"},
                                    {"kind", "tournament"}});
  };
  // As many events as failed before at this limit once the budget was full.
  constexpr int kRunning = 28;
  std::uint16_t flooded_port = 0;
  for (int n = 0; n < kRunning; ++n) {
    ASSERT_EQ(start(n), accepting) << n;
    auto registered = next_registration(*netctl);
    ASSERT_TRUE(registered) << n;
    if (n == 0) flooded_port = registered->port;
  }
  // Far more than the budget left beside 28 listeners, from addresses that each stay within their own
  // limit; once a device after it has been turned away, the flood has been taken up.
  Flood flood(flooded_port, 1'000, 40, 12);
  ASSERT_EQ(flood.wait_opened(120s), 1'000);
  ASSERT_EQ(join_code(flooded_port, "127.0.0.1", "127.12.1.1"), "") << "the budget is full";
  const std::size_t full = open_descriptors(pid);

  for (std::size_t n = 0; n < local_network::kEventsBeyondBudget; ++n) {
    EXPECT_EQ(start(kRunning + static_cast<int>(n)), accepting) << "event " << n + 1 << " past a full budget";
  }
  // Beyond the promise the shell keeps its own room: a further start is refused before it takes it.
  std::optional<nlohmann::json> refused;
  for (int n = kRunning + static_cast<int>(local_network::kEventsBeyondBudget); n < 200 && !refused; ++n) {
    auto reply = start(n);
    ASSERT_TRUE(reply);
    if (*reply != accepting) refused = reply;
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "Could not broadcast: Too many open files");
  const std::size_t at_refusal = open_descriptors(pid);
  std::printf("28 events and a flood at a soft limit of 1024: %zu descriptors with the budget full, %zu at the "
              "first refused start\n",
              full, at_refusal);
  EXPECT_LE(at_refusal, 1'024 - local_network::kDescriptorReserve +
                            local_network::kEventsBeyondBudget * local_network::kMaxListenerDescriptors + 32)
      << "the reserve beyond the promised events is still the shell's";
  flood.end();
  EXPECT_EQ(netctl->finish(), 0);
}

}  // namespace
}  // namespace varnock::testing
