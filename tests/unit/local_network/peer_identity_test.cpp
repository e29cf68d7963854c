// Which peer a connection counts against: the neighbour table's link-layer address on this host's
// links, the IPv4 address or the IPv6 /64 otherwise; and the pool it takes its slot from.
#include "local_network/peer_identity.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <thread>

#include "local_network/tournament_listener.h"
#include "platform/fake/fake_neighbours.h"
#include "support/sim_device.h"

namespace varnock::local_network {
namespace {

using namespace std::chrono_literals;

sockaddr_storage socket_address(const std::string& text) {
  sockaddr_storage s{};
  if (text.find(':') == std::string::npos) {
    auto& a4 = reinterpret_cast<sockaddr_in&>(s);
    a4.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &a4.sin_addr), 1) << text;
  } else {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(s);
    a6.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr), 1) << text;
  }
  return s;
}

platform::IpAddress ip(const std::string& text) {
  const sockaddr_storage s = socket_address(text);
  platform::IpAddress a{};
  if (s.ss_family == AF_INET) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, 4);
  } else {
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6&>(s).sin6_addr, 16);
  }
  return a;
}

platform::LinkAddress mac(int interface, std::uint8_t last) {
  platform::LinkAddress l;
  l.interface_index = interface;
  l.size = 6;
  l.bytes = {0x02, 0x76, 0x6e, 0x6b, 0x00, last};
  return l;
}

TEST(PeerIdentity, KeyTable) {
  platform::fake::FakeNeighbours table;
  // Two hosts on the venue's link, one with several addresses of each family.
  for (const char* a : {"10.76.0.2", "fd00:76:6e6b::a:1", "fd00:76:6e6b::a:2", "fe80::1"}) table.put(ip(a), mac(3, 0x0a));
  table.put(ip("fd00:76:6e6b::b:1"), mac(3, 0x0b));
  // The same link-layer address on another link is another host.
  table.put(ip("fd00:77::1"), mac(4, 0x0a));
  // An address of a host on the link whose link-layer address was not told in time.
  table.untold(ip("fd00:76:6e6b::a:9"));

  struct Case {
    const char* peer;
    std::string key;
  };
  const Case cases[] = {
      {"10.76.0.2", "link 3 02:76:6e:6b:00:0a"},
      {"::ffff:10.76.0.2", "link 3 02:76:6e:6b:00:0a"},  // IPv4 through the dual-stack socket
      {"fd00:76:6e6b::a:1", "link 3 02:76:6e:6b:00:0a"},
      {"fd00:76:6e6b::a:2", "link 3 02:76:6e:6b:00:0a"},  // one host, whatever addresses it takes
      {"fe80::1", "link 3 02:76:6e:6b:00:0a"},
      {"fd00:76:6e6b::b:1", "link 3 02:76:6e:6b:00:0b"},  // same /64, another host
      {"fd00:77::1", "link 4 02:76:6e:6b:00:0a"},
      {"fd00:76:6e6b::a:9", "untold"},  // not its /64: the host's other addresses may be told
      // No neighbour entry (routed, or not resolved yet): the IPv4 address, the IPv6 /64.
      {"10.76.0.9", "ipv4 10.76.0.9"},
      {"::ffff:10.76.0.9", "ipv4 10.76.0.9"},
      {"192.0.2.7", "ipv4 192.0.2.7"},
      {"fd00:76:6e6b::c:1", "ipv6 fd00:76:6e6b::/64"},
      {"2001:db8:5:6:1:2:3:4", "ipv6 2001:db8:5:6::/64"},
      {"2001:db8:5:6:ffff:ffff:ffff:ffff", "ipv6 2001:db8:5:6::/64"},
      {"::1", "ipv6 ::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(peer_key(socket_address(c.peer), &table)), c.key) << c.peer;
  }
  EXPECT_EQ(table.questions(), std::size(cases)) << "one question per connection";

  // Keys compare as the descriptions do.
  EXPECT_EQ(peer_key(socket_address("::ffff:10.76.0.9"), &table), peer_key(socket_address("10.76.0.9"), &table));
  EXPECT_NE(peer_key(socket_address("10.76.0.9"), &table), peer_key(socket_address("10.76.0.10"), &table));
  EXPECT_NE(peer_key(socket_address("fd00:76:6e6b::b:1"), &table), peer_key(socket_address("fd00:76:6e6b::a:1"), &table));

  // Without a neighbour table every peer is counted by its address.
  EXPECT_EQ(describe(peer_key(socket_address("fd00:76:6e6b::a:1"), nullptr)), "ipv6 fd00:76:6e6b::/64");
  EXPECT_EQ(describe(peer_key(socket_address("10.76.0.2"), nullptr)), "ipv4 10.76.0.2");
}

// The listener counts by these keys: one host behind many addresses holds one peer's slots, even
// when the table cannot tell some of its addresses in time.
TEST(PeerIdentity, ListenerKeepsOneHostToItsSlotsWhateverItsAddresses) {
  auto table = std::make_shared<platform::fake::FakeNeighbours>();
  constexpr int kAddresses = 48;
  for (int i = 1; i <= kAddresses; ++i) {
    if (i % 6 == 1) {
      table->untold(ip("127.0.11." + std::to_string(i)));  // 8 untold, 40 told
    } else {
      table->put(ip("127.0.11." + std::to_string(i)), mac(1, 0x0a));
    }
  }
  platform::set_neighbour_table(table);
  auto settings = std::make_shared<AdvertisedSettings>(AdvertisedSettings::Values{"Spring Open", "S-1", true});
  auto listener = start_wifi_listener(settings, nullptr);
  platform::set_neighbour_table(nullptr);  // the listener took it at its start
  ASSERT_TRUE(listener) << listener.error();

  std::vector<std::unique_ptr<testing::SimDevice>> host;
  std::size_t held = 0;
  for (int i = 1; i <= kAddresses; ++i) {
    host.push_back(std::make_unique<testing::SimDevice>());
    ASSERT_TRUE(host.back()->connect_to("127.0.0.1", listener->port, "127.0.11." + std::to_string(i)));
    held += host.back()->handshake(3s) ? 1 : 0;
  }
  EXPECT_EQ(held, kMaxConnectionsPerPeer);
  // Another host, and an address not on the link, are served beside it; an untold one is not.
  table->put(ip("127.0.11.200"), mac(1, 0x0b));
  table->untold(ip("127.0.11.202"));
  const struct {
    const char* address;
    bool served;
  } others[] = {{"127.0.11.200", true}, {"127.0.11.201", true}, {"127.0.11.202", false}};
  for (const auto& other : others) {
    testing::SimDevice d;
    ASSERT_TRUE(d.connect_to("127.0.0.1", listener->port, other.address));
    EXPECT_EQ(d.handshake(), other.served) << other.address;
  }
  listener->request_stop();
  for (int i = 0; i < 1'000 && !listener->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(listener->ended());
}

// A host that routes can use as many /64s as it likes; all peers known by address share half of a
// listener's slots, each still within its own 32, and on-link devices keep the rest.
TEST(PeerIdentity, RoutedPeersShareHalfOfAListenersSlots) {
  platform::fake::FakeNeighbours table;
  // A phone on the venue's link over both families, and a crowd of on-link devices.
  table.put(ip("fd00:76:6e6b::2:1"), mac(3, 0x21));
  table.put(ip("10.76.0.3"), mac(3, 0x21));
  table.untold(ip("fd00:76:6e6b::5:1"));  // on the link, its link-layer address not told in time
  constexpr int kOnLinkDevices = 20;  // 640 slots: more than the routed half
  for (int i = 1; i <= kOnLinkDevices; ++i) {
    table.put(ip("fd00:76:6e6b::4:" + std::to_string(i)), mac(3, static_cast<std::uint8_t>(0x40 + i)));
  }
  auto key = [&](const std::string& address) { return peer_key(socket_address(address), &table); };
  // Address `i` of the routed host's /64 number `prefix` (none of them on the venue's link).
  auto routed = [&](std::size_t prefix, std::size_t i) {
    return key("fd00:bad:" + std::to_string(prefix) + ":0::" + std::to_string(i + 1));
  };
  constexpr std::size_t kFullPrefixes = kMaxRoutedConnectionsPerListener / kMaxConnectionsPerPeer;
  static_assert(kFullPrefixes * kMaxConnectionsPerPeer == kMaxRoutedConnectionsPerListener);
  static_assert(kMaxRoutedConnectionsPerListener * 2 == kMaxConnectionsPerListener);

  enum class Before { RoutedPoolFull, OnePrefixFull, RoutedSlotFreed, OnLinkSlotFreed, OnLinkPastHalf };
  struct Case {
    const char* what;
    Before before;
    const char* peer;
    bool admitted;
  };
  const Case cases[] = {
      {"routed pool full: another routed /64", Before::RoutedPoolFull, "fd00:bad:99::1", false},
      {"routed pool full: a routed IPv4 address", Before::RoutedPoolFull, "192.0.2.7", false},
      {"routed pool full: an on-link phone over IPv6", Before::RoutedPoolFull, "fd00:76:6e6b::2:1", true},
      {"routed pool full: the same phone over IPv4", Before::RoutedPoolFull, "::ffff:10.76.0.3", true},
      {"routed pool full: an on-link address not resolved yet", Before::RoutedPoolFull, "fd00:76:6e6b::9:9", false},
      {"routed pool full: this host itself", Before::RoutedPoolFull, "::1", false},
      {"one /64 at its 32: another address of it", Before::OnePrefixFull, "fd00:bad:0:0:ffff::1", false},
      {"one /64 at its 32: another /64", Before::OnePrefixFull, "fd00:bad:1::1", true},
      {"one /64 at its 32: an untold device, in neither pool", Before::OnePrefixFull, "fd00:76:6e6b::5:1", false},
      {"a routed slot freed: another routed /64", Before::RoutedSlotFreed, "fd00:bad:99::1", true},
      {"an on-link slot freed: the routed pool is still full", Before::OnLinkSlotFreed, "fd00:bad:99::1", false},
      {"on-link devices past half: a routed /64", Before::OnLinkPastHalf, "fd00:bad:99::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerSlots slots(true);
    std::size_t routed_expected = 0;
    auto fill_routed_pool = [&] {
      for (std::size_t p = 0; p < kFullPrefixes; ++p) {
        for (std::size_t i = 0; i < kMaxConnectionsPerPeer; ++i) ASSERT_TRUE(slots.take(routed(p, i))) << p << " " << i;
      }
      routed_expected = kMaxRoutedConnectionsPerListener;
    };
    switch (c.before) {
      case Before::RoutedPoolFull:
        fill_routed_pool();
        break;
      case Before::OnePrefixFull:
        for (std::size_t i = 0; i < kMaxConnectionsPerPeer; ++i) ASSERT_TRUE(slots.take(routed(0, i)));
        routed_expected = kMaxConnectionsPerPeer;
        break;
      case Before::RoutedSlotFreed:
        fill_routed_pool();
        slots.release(routed(3, 7));
        --routed_expected;
        break;
      case Before::OnLinkSlotFreed:
        ASSERT_TRUE(slots.take(key("fd00:76:6e6b::2:1")));
        fill_routed_pool();
        slots.release(key("10.76.0.3"));  // the phone's one slot, whichever address it left by
        break;
      case Before::OnLinkPastHalf:
        for (int d = 1; d <= kOnLinkDevices; ++d) {
          const PeerKey device = key("fd00:76:6e6b::4:" + std::to_string(d));
          for (std::size_t i = 0; i < kMaxConnectionsPerPeer; ++i) ASSERT_TRUE(slots.take(device));
        }
        break;
    }
    const PeerKey peer = key(c.peer);
    EXPECT_EQ(slots.take(peer), c.admitted) << c.peer << " (" << describe(peer) << ")";
    EXPECT_EQ(slots.routed(), routed_expected + (c.admitted && peer.by_address() ? 1 : 0));
  }

  // Without a neighbour table nothing tells a routed peer from an on-link one: only the per-peer
  // bound counts.
  PeerSlots one_pool(false);
  for (std::size_t p = 0; p <= kFullPrefixes; ++p) {
    for (std::size_t i = 0; i < kMaxConnectionsPerPeer; ++i) EXPECT_TRUE(one_pool.take(routed(p, i)));
  }
  EXPECT_FALSE(one_pool.take(routed(0, 99))) << "its own 32 still hold";
  EXPECT_EQ(one_pool.routed(), 0u);
}

// The listener admits by these pools: routed peers are turned away at half its slots, on-link
// devices are still served, and a routed connection that ends gives its slot back to its pool.
TEST(PeerIdentity, ListenerTurnsRoutedPeersAwayAtHalfItsSlots) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 2 * kMaxRoutedConnectionsPerListener + 1'024) << "descriptors for both ends and the reserve";

  auto table = std::make_shared<platform::fake::FakeNeighbours>();
  table->put(ip("127.0.13.1"), mac(1, 0x21));  // on this host's link; every other loopback source is routed
  platform::set_neighbour_table(table);
  auto settings = std::make_shared<AdvertisedSettings>(AdvertisedSettings::Values{"Spring Open", "S-1", true});
  auto listener = start_wifi_listener(settings, nullptr);
  platform::set_neighbour_table(nullptr);
  ASSERT_TRUE(listener) << listener.error();
  auto wait_open = [&](auto done) {
    for (int i = 0; i < 3'000 && !done(listener->open_connections->load()); ++i) std::this_thread::sleep_for(10ms);
    return listener->open_connections->load();
  };

  std::vector<std::unique_ptr<testing::SimDevice>> routed;
  constexpr std::size_t kAddresses = kMaxRoutedConnectionsPerListener / kMaxConnectionsPerPeer;
  for (std::size_t a = 1; a <= kAddresses; ++a) {
    for (std::size_t i = 0; i < kMaxConnectionsPerPeer; ++i) {
      routed.push_back(std::make_unique<testing::SimDevice>());
      ASSERT_TRUE(routed.back()->connect_to("127.0.0.1", listener->port, "127.0.12." + std::to_string(a)));
      // Past its handshake, so that none is closed by the handshake limit on a loaded machine.
      ASSERT_TRUE(routed.back()->handshake(20s)) << a << " " << i;
    }
  }
  ASSERT_EQ(wait_open([](std::size_t n) { return n >= kMaxRoutedConnectionsPerListener; }), kMaxRoutedConnectionsPerListener);

  testing::SimDevice turned_away;
  ASSERT_TRUE(turned_away.connect_to("127.0.0.1", listener->port, "127.0.12.200"));
  EXPECT_FALSE(turned_away.handshake(20s)) << "a routed peer past the pool is closed, not answered";
  testing::SimDevice phone;
  ASSERT_TRUE(phone.connect_to("127.0.0.1", listener->port, "127.0.13.1"));
  EXPECT_TRUE(phone.handshake(20s)) << "an on-link device beside the full pool";

  routed.pop_back();
  wait_open([](std::size_t n) { return n <= kMaxRoutedConnectionsPerListener; });
  testing::SimDevice next;
  ASSERT_TRUE(next.connect_to("127.0.0.1", listener->port, "127.0.12.201"));
  EXPECT_TRUE(next.handshake(20s)) << "the freed routed slot";

  listener->request_stop();
  for (int i = 0; i < 1'000 && !listener->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(listener->ended());
}

}  // namespace
}  // namespace varnock::local_network
