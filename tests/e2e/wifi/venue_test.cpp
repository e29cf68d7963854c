// The Tournament Wi-Fi at a simulated venue: every device a network namespace of its own with its own
// link-layer address, joined to the listener's namespace by one bridge. Runs inside
// scripts/with-netns-venue, which builds the venue and sets VARNOCK_TEST_VENUE to its namespaces'
// prefix; elsewhere these tests skip, except under CI, where a missing venue is a failure.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "local_network/wifi_limits.h"
#include "netctl_process.h"
#include "platform/linux/netlink_neighbours.h"
#include "support/netns.h"
#include "support/sim_device.h"

namespace varnock::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* venue() { return std::getenv("VARNOCK_TEST_VENUE"); }

#define REQUIRE_VENUE()                                                                          \
  do {                                                                                           \
    if (venue() == nullptr) {                                                                    \
      if (under_ci()) FAIL() << "CI is set but no venue was built (use scripts/with-netns-venue)"; \
      GTEST_SKIP() << "no simulated venue (run as root under scripts/with-netns-venue)";        \
    }                                                                                            \
  } while (0)

// The venue as scripts/with-netns-venue builds it.
constexpr int kHostAddresses = 1'100;
constexpr int kCrowd = 100;
const std::string kListener6 = "fd00:76:6e6b::1";
const std::string kListener4 = "10.76.0.1";
std::string netns(const std::string& which) { return std::string(venue()) + "-" + which; }
std::string hex(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(i));
  return text;
}
std::string host_address(int i) { return "fd00:76:6e6b::1:" + hex(i); }

struct Figures {
  std::size_t descriptors = 0;
  std::size_t rss_kib = 0;
};
Figures figures_of(pid_t pid) {
  Figures f;
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* dir = ::opendir((base + "/fd").c_str())) {
    while (dirent* e = ::readdir(dir)) f.descriptors += e->d_name[0] != '.';
    ::closedir(dir);
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stoul(line.substr(6));
  }
  return f;
}

// Starts the event "Big Hall" (code "HALL") in the harness; answers its listener's port, 0 on failure.
std::uint16_t start_hall(NetctlProcess& netctl) {
  const auto reply = netctl.request("wifi", {{"command", "start"}, {"eventId", "E1"}, {"eventName", "Big Hall"},
                                             {"code", "HALL"}, {"kind", "tournament"}});
  auto registered = netctl.error_line();
  if (!reply || (*reply)["ok"] != true || !registered) return 0;
  std::istringstream words(*registered);
  std::string dnssd, verb;
  unsigned port = 0;
  words >> dnssd >> verb >> port;
  return verb == "register" ? static_cast<std::uint16_t>(port) : 0;
}

// A device of namespace `ns` joins as the players' app does; answers its code ("" on any failure).
std::string join_from(const std::string& ns, const std::string& host, std::uint16_t port) {
  SimDevice d;
  {
    NetnsScope in(ns);
    if (!in.entered() || !d.connect_to(host, port)) return "";
  }
  if (!d.handshake(10s) || !d.send_message(join_tournament_request(ns))) return "";
  auto reply = d.read_message(10s);
  return reply && (*reply)["requestID"] == ns ? reply->value("varnockSessionCode", "") : "";
}

// The five devices of the venue's /64 and the IPv4 device, all at once; answers how many joined.
int others_join_at_once(std::uint16_t port) {
  std::atomic<int> joined{0};
  std::vector<std::thread> devices;
  for (int i = 1; i <= 5; ++i) {
    devices.emplace_back([&, i] {
      const bool ok = join_from(netns("d" + std::to_string(i)), kListener6, port) == "HALL";
      joined += ok;
      if (!ok) std::printf("device d%d did not join\n", i);
    });
  }
  devices.emplace_back([&] {
    const bool ok = join_from(netns("v"), kListener4, port) == "HALL";
    joined += ok;
    if (!ok) std::printf("the IPv4 device did not join\n");
  });
  for (auto& t : devices) t.join();
  return joined.load();
}

// The link-local address of this thread's namespace's eth0 ("" without one).
std::string link_local_of_eth0() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return "";
  std::string found;
  for (ifaddrs* i = all; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6 || std::string(i->ifa_name) != "eth0") continue;
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    if (!IN6_IS_ADDR_LINKLOCAL(&a6)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a6, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// Connections of `devices` still open (the shell has not closed them).
std::size_t still_open(const std::vector<std::unique_ptr<SimDevice>>& devices) {
  std::size_t open = 0;
  for (const auto& d : devices) {
    pollfd p{d->fd, POLLIN, 0};
    open += d->fd >= 0 && ::poll(&p, 1, 0) == 0;
  }
  return open;
}

// The soft descriptor limit raised to the hard one (the shell does the same); answers it, 0 on failure.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

TEST(WifiVenue, OneHostWithManyAddressesHoldsOnePeersSlots) {
  REQUIRE_VENUE();
  ASSERT_GT(raise_descriptor_limit(), static_cast<rlim_t>(kHostAddresses + kCrowd + 64));

  NetctlProcess netctl({"--dnssd=fake"});
  const std::uint16_t port = start_hall(netctl);
  ASSERT_NE(port, 0);
  const Figures before = figures_of(netctl.pid());

  // One host, 1,100 addresses of the venue's /64, as fast as it can: each connects, then tries to
  // hold its channel.
  std::vector<std::unique_ptr<SimDevice>> host;
  const auto flood_start = Clock::now();
  {
    NetnsScope in(netns("a"));
    ASSERT_TRUE(in.entered());
    for (int i = 1; i <= kHostAddresses; ++i) {
      host.push_back(std::make_unique<SimDevice>());
      ASSERT_TRUE(host.back()->connect_to(kListener6, port, host_address(i))) << i;
    }
  }
  std::size_t held = 0;
  for (auto& d : host) held += d->handshake(10s);
  const auto flood_time = Clock::now() - flood_start;
  const Figures during = figures_of(netctl.pid());
  EXPECT_EQ(held, local_network::kMaxConnectionsPerPeer);
  EXPECT_EQ(still_open(host), held);
  EXPECT_LE(during.descriptors, before.descriptors + local_network::kMaxConnectionsPerPeer + 2);
  std::printf("one host, %d addresses: %zu connections held; taken up in %lld ms; listener descriptors %zu -> %zu, "
              "RSS %zu -> %zu KiB\n",
              kHostAddresses, held, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(flood_time).count()),
              before.descriptors, during.descriptors, before.rss_kib, during.rss_kib);

  // The other devices of the /64 and an IPv4 device are served beside it, now and 20 s later: the
  // host's held channels never give way, so nothing but the per-peer bound makes room.
  auto joins_at_once = [&] {
    const auto t = Clock::now();
    EXPECT_EQ(others_join_at_once(port), 6);
    std::printf("six other devices joined at once in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count()));
  };
  joins_at_once();
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(still_open(host), held) << "the host still holds its slots";
  joins_at_once();

  // A crowd of 100 devices of the one /64, each holding its connection until all have joined.
  std::mutex mu;
  std::condition_variable all_in;
  int answered = 0, finished = 0;
  bool counted = false;  // the crowd leaves once its connections have been counted
  const auto crowd_start = Clock::now();
  std::vector<std::thread> crowd;
  for (int i = 1; i <= kCrowd; ++i) {
    crowd.emplace_back([&, i] {
      SimDevice d;
      bool ok = false;
      {
        NetnsScope in(netns("c" + std::to_string(i)));
        ok = in.entered() && d.connect_to(kListener6, port);
      }
      ok = ok && d.handshake(20s) && d.send_message(join_tournament_request(std::to_string(i)));
      auto reply = ok ? d.read_message(20s) : std::nullopt;
      std::unique_lock hold(mu);
      answered += reply && (*reply)["varnockSessionCode"] == "HALL";
      ++finished;
      all_in.notify_all();
      all_in.wait_for(hold, 120s, [&] { return counted; });
    });
  }
  {
    std::unique_lock hold(mu);
    ASSERT_TRUE(all_in.wait_for(hold, 90s, [&] { return finished == kCrowd; }));
  }
  const auto crowd_time = Clock::now() - crowd_start;
  const Figures crowded = figures_of(netctl.pid());
  {
    std::lock_guard hold(mu);
    counted = true;
    all_in.notify_all();
  }
  for (auto& t : crowd) t.join();
  EXPECT_EQ(answered, kCrowd);
  EXPECT_GE(crowded.descriptors, before.descriptors + held + kCrowd) << "the crowd's connections were all open at once";
  std::printf("crowd of %d devices of one /64: %d joined in %lld ms; listener descriptors %zu, RSS %zu KiB\n", kCrowd,
              answered, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(crowd_time).count()),
              crowded.descriptors, crowded.rss_kib);
  EXPECT_EQ(netctl.finish(), 0);
}

// Runs venue commands now and their undoing at the end of the scope, whatever the test did.
class VenueChange {
 public:
  VenueChange(const std::string& apply, std::string undo) : undo_(std::move(undo)) { run_capture(apply + " 2>&1"); }
  ~VenueChange() { run_capture(undo_ + " >/dev/null 2>&1"); }
  VenueChange(const VenueChange&) = delete;
  VenueChange& operator=(const VenueChange&) = delete;

 private:
  std::string undo_;
};

// The host of the venue's link that routes: it announces itself as a router, the listener's
// machine takes it as its default router, and it connects from as many /64s of its own as it likes.
// Those peers, which have no neighbour entry of their own, share half of the listener's slots,
// each /64 still within its 32; a phone on the link joins over both families meanwhile.
TEST(WifiVenue, HostThatRoutesHoldsAtMostHalfOfAListener) {
  REQUIRE_VENUE();
  constexpr std::size_t kPrefixes = local_network::kMaxConnectionsPerListener / local_network::kMaxConnectionsPerPeer + 1;
  constexpr std::size_t kPerPrefix = local_network::kMaxConnectionsPerPeer + 1;
  ASSERT_GT(raise_descriptor_limit(), static_cast<rlim_t>(kPrefixes * kPerPrefix + 64));

  // The host's routed addresses, two of each of its /64s, on its own link (no route of the venue
  // leads there but through the host itself); and the phone's IPv4 address.
  auto routed_address = [](std::size_t prefix, std::size_t i) {
    return "fd00:bad:" + hex(static_cast<int>(prefix)) + "::" + hex(static_cast<int>(1 + i % 2));
  };
  std::string add, remove;
  for (std::size_t p = 0; p < kPrefixes; ++p) {
    for (std::size_t i = 0; i < 2; ++i) {
      add += "addr add " + routed_address(p, i) + "/128 dev eth0 nodad\n";
      remove += "addr del " + routed_address(p, i) + "/128 dev eth0\n";
    }
  }
  const VenueChange host_addresses("printf '" + add + "' | ip -n " + netns("a") + " -batch -",
                                   "printf '" + remove + "' | ip -n " + netns("a") + " -batch -");
  const VenueChange phone_ipv4("ip -n " + netns("d1") + " addr add 10.76.0.3/24 dev eth0",
                               "ip -n " + netns("d1") + " addr del 10.76.0.3/24 dev eth0");

  // The host forwards, as a router does: its neighbour advertisements then say it is one (the
  // listener drops a default router at the first that says otherwise).
  auto forwarding = [&](const char* on) {
    return "ip netns exec " + netns("a") + " sh -c 'echo " + on + " >/proc/sys/net/ipv6/conf/all/forwarding'";
  };
  const VenueChange routes(forwarding("1"), forwarding("0"));

  NetctlProcess netctl({"--dnssd=fake"});
  const std::uint16_t port = start_hall(netctl);
  ASSERT_NE(port, 0);

  // One advertisement makes the host the listener's default router (sent again while the host's
  // link-local address is still tentative, or the listener has not taken it up yet).
  std::string router;
  {
    NetnsScope in(netns("a"));
    ASSERT_TRUE(in.entered());
    router = link_local_of_eth0();
  }
  ASSERT_FALSE(router.empty());
  const VenueChange withdrawn("true", "ip -6 route del default via " + router + " dev eth0");
  auto default_route = [] { return run_capture("ip -6 route show default"); };
  bool taken = false;
  for (const auto deadline = Clock::now() + 60s; !taken && Clock::now() < deadline;) {
    {
      NetnsScope in(netns("a"));
      ASSERT_TRUE(in.entered());
      send_router_advertisement("eth0", 1'800);
    }
    for (int i = 0; i < 10 && !taken; ++i) {
      taken = default_route().find("via " + router + " dev eth0 proto ra") != std::string::npos;
      if (!taken) std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(taken) << "the listener's namespace did not take the advertisement: " << default_route();

  // A phone of the venue's link joins over IPv6 and IPv4: in the middle of the flood, once the
  // host is being turned away, and after it.
  auto phone_joins = [&](const char* when, std::size_t held) {
    for (const std::string& listener : {kListener6, kListener4}) {
      const auto t = Clock::now();
      const std::string code = join_from(netns("d1"), listener, port);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
      EXPECT_EQ(code, "HALL") << "the phone over " << listener << " " << when;
      std::printf("%s, the routing host holding %zu of %zu slots: the phone over %s %s in %lld ms\n", when, held,
                  local_network::kMaxConnectionsPerListener, listener.c_str(),
                  code == "HALL" ? "joined" : "was turned away", static_cast<long long>(took.count()));
    }
  };

  // The flood: every connection of every /64 finishes its handshake while it is let in.
  constexpr std::size_t kPhoneJoinsAt = kPrefixes * 2 / 3;  // past the half of the listener
  std::vector<std::unique_ptr<SimDevice>> host;
  std::vector<std::size_t> held_by_prefix(kPrefixes);
  {
    NetnsScope in(netns("a"));
    ASSERT_TRUE(in.entered());
    for (std::size_t p = 0; p < kPrefixes; ++p) {
      if (p == kPhoneJoinsAt) phone_joins("during the flood", host.size());
      for (std::size_t i = 0; i < kPerPrefix; ++i) {
        auto d = std::make_unique<SimDevice>();
        ASSERT_TRUE(d->connect_to(kListener6, port, routed_address(p, i))) << routed_address(p, i);
        if (d->handshake(10s)) {
          ++held_by_prefix[p];
          host.push_back(std::move(d));
        }
      }
    }
  }
  std::size_t held = 0;
  for (std::size_t p = 0; p < kPrefixes; ++p) {
    EXPECT_LE(held_by_prefix[p], local_network::kMaxConnectionsPerPeer) << "/64 number " << p;
    held += held_by_prefix[p];
  }
  EXPECT_EQ(held, local_network::kMaxRoutedConnectionsPerListener) << "half of the listener's slots";
  phone_joins("after the flood", held);
  EXPECT_EQ(still_open(host), held) << "the host's held connections are untouched";
  std::printf("routing host, %zu /64s of %zu connections each: %zu connections held\n", kPrefixes, kPerPrefix, held);
  {
    NetnsScope in(netns("a"));
    if (in.entered()) send_router_advertisement("eth0", 0);
  }
  EXPECT_EQ(netctl.finish(), 0);
}

TEST(WifiVenue, NeighbourTableNamesEachHostByItsLinkAddress) {
  REQUIRE_VENUE();
  // Entries come with traffic: the host's addresses and a device each reach the listener's namespace.
  NetctlProcess netctl({"--dnssd=fake"});
  const std::uint16_t port = start_hall(netctl);
  ASSERT_NE(port, 0);
  constexpr int kProbed = 64;
  {
    NetnsScope in(netns("a"));
    ASSERT_TRUE(in.entered());
    for (int i = 1; i <= kProbed; ++i) {
      SimDevice d;
      ASSERT_TRUE(d.connect_to(kListener6, port, host_address(i)));
    }
  }
  EXPECT_EQ(join_from(netns("d1"), kListener6, port), "HALL");
  EXPECT_EQ(join_from(netns("v"), kListener4, port), "HALL");

  // A device that reaches the listener by its link-local address: the connection's scope names the link.
  const std::string listener_ll = link_local_of_eth0();
  ASSERT_FALSE(listener_ll.empty());
  std::string d2_ll;
  {
    NetnsScope in(netns("d2"));
    ASSERT_TRUE(in.entered());
    d2_ll = link_local_of_eth0();
  }
  ASSERT_FALSE(d2_ll.empty());
  EXPECT_EQ(join_from(netns("d2"), listener_ll + "%eth0", port), "HALL");

  auto table = platform::linux_impl::make_netlink_neighbour_table();
  auto link_of = [&](const std::string& text, int scope = 0) -> std::string {
    platform::IpAddress a{};
    if (text.find(':') == std::string::npos) {
      a[10] = a[11] = 0xff;
      ::inet_pton(AF_INET, text.c_str(), a.data() + 12);
    } else {
      ::inet_pton(AF_INET6, text.c_str(), a.data());
    }
    const auto answer = table->link_address(a, scope, local_network::kNeighbourLookupWait);
    if (answer.kind == platform::NeighbourAnswer::NotOnLink) return "not on-link";
    if (answer.kind == platform::NeighbourAnswer::Untold) return "untold";
    std::string out;
    for (std::size_t i = 0; i < answer.link.size; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, i == 0 ? "%02x" : ":%02x", answer.link.bytes[i]);
      out += b;
    }
    return out;
  };
  const auto started = Clock::now();
  for (int i = 1; i <= kProbed; ++i) EXPECT_EQ(link_of(host_address(i)), "02:76:6e:6b:00:0a") << host_address(i);
  const auto per_lookup = (Clock::now() - started) / kProbed;
  EXPECT_EQ(link_of("fd00:76:6e6b::2:1"), "02:76:6e:6b:01:01");
  EXPECT_EQ(link_of("10.76.0.2"), "02:76:6e:6b:02:01");
  EXPECT_EQ(link_of("::ffff:10.76.0.2"), "02:76:6e:6b:02:01");
  const int eth0 = static_cast<int>(::if_nametoindex("eth0"));
  EXPECT_EQ(link_of(d2_ll, eth0), "02:76:6e:6b:01:02") << d2_ll;
  EXPECT_EQ(link_of(d2_ll, eth0 + 1000), "not on-link") << "a link this host does not have";
  EXPECT_EQ(link_of(kListener6), "not on-link") << "this host itself";
  EXPECT_EQ(link_of(kListener4), "not on-link");
  EXPECT_EQ(link_of("fd00:76:6e6b::9:9"), "untold") << "on the link, but never heard from";
  EXPECT_EQ(link_of("10.76.0.99"), "untold");
  EXPECT_EQ(link_of("2001:db8::1"), "not on-link") << "no route";
  std::printf("neighbour lookup (route + neighbour question): %lld us each\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(per_lookup).count()));
  EXPECT_EQ(netctl.finish(), 0);
}

}  // namespace
}  // namespace varnock::testing
