// Which peer a connection counts against: the neighbour table's link-layer address on this host's
// links, the IPv4 address or the IPv6 /64 otherwise.
#include "local_network/peer_identity.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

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

// The listener counts by these keys: one host behind many addresses holds one peer's slots.
TEST(PeerIdentity, ListenerKeepsOneHostToItsSlotsWhateverItsAddresses) {
  auto table = std::make_shared<platform::fake::FakeNeighbours>();
  constexpr int kAddresses = 40;
  for (int i = 1; i <= kAddresses; ++i) table->put(ip("127.0.11." + std::to_string(i)), mac(1, 0x0a));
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
  // Another host, and an address the table does not know, are served beside it.
  table->put(ip("127.0.11.200"), mac(1, 0x0b));
  for (const char* other : {"127.0.11.200", "127.0.11.201"}) {
    testing::SimDevice d;
    ASSERT_TRUE(d.connect_to("127.0.0.1", listener->port, other));
    EXPECT_TRUE(d.handshake()) << other;
  }
  listener->request_stop();
  for (int i = 0; i < 1'000 && !listener->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(listener->ended());
}

}  // namespace
}  // namespace varnock::local_network
