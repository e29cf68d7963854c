// The kernel's neighbour table through rtnetlink: only the kernel's answers are taken.
#include "platform/linux/netlink_neighbours.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "local_network/tournament_listener.h"
#include "local_network/wifi_limits.h"
#include "support/sim_device.h"

namespace varnock::platform::linux_impl {
namespace {

// Port ids of this process's own rtnetlink sockets.
std::vector<std::uint32_t> own_route_ports() {
  std::set<unsigned long> inodes;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) {
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:[", 8) == 0) {
        inodes.insert(std::stoul(target + 8));
      }
    }
    ::closedir(dir);
  }
  std::vector<std::uint32_t> ports;
  std::ifstream table("/proc/self/net/netlink");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::string sk;
    int protocol = -1;
    std::uint32_t port = 0;
    std::string groups, rmem, wmem, dump, locks, drops;
    unsigned long inode = 0;
    words >> sk >> protocol >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode;
    if (protocol == NETLINK_ROUTE && port != 0 && inodes.count(inode) != 0) ports.push_back(port);
  }
  return ports;
}

// An answer as the kernel would give it: a route without gateway, or a resolved neighbour.
std::vector<char> forged(unsigned short type, std::uint32_t seq) {
  std::vector<char> m(NLMSG_SPACE(sizeof(ndmsg) + sizeof(rtmsg)) + 64);
  auto* h = reinterpret_cast<nlmsghdr*>(m.data());
  h->nlmsg_type = type;
  h->nlmsg_seq = seq;
  auto* a = reinterpret_cast<rtattr*>(m.data());
  if (type == RTM_NEWROUTE) {
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
    rt->rtm_family = AF_INET;
    rt->rtm_type = RTN_UNICAST;
    a = RTM_RTA(rt);
    a->rta_type = RTA_OIF;
    a->rta_len = RTA_LENGTH(4);
    const std::uint32_t oif = 1;
    std::memcpy(RTA_DATA(a), &oif, 4);
    h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(4);
  } else {
    auto* nd = static_cast<ndmsg*>(NLMSG_DATA(h));
    nd->ndm_family = AF_INET;
    nd->ndm_ifindex = 1;
    nd->ndm_state = NUD_REACHABLE;
    a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
    a->rta_type = NDA_LLADDR;
    a->rta_len = RTA_LENGTH(6);
    const unsigned char mac[6] = {0x02, 0xee, 0, 0, 0, 0x01};
    std::memcpy(RTA_DATA(a), mac, 6);
    h->nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg)) + RTA_SPACE(6);
  }
  m.resize(h->nlmsg_len);
  return m;
}

TEST(NetlinkNeighbours, AnswersFromAnotherSocketAreNotTaken) {
  auto table = make_netlink_neighbour_table();
  IpAddress loopback{};
  loopback[10] = loopback[11] = 0xff;
  loopback[12] = 127;
  loopback[15] = 1;
  // This host itself has no neighbour entry; the first question also opens the table's socket.
  ASSERT_EQ(table->link_address(loopback, 0, local_network::kNeighbourLookupWait).kind, NeighbourAnswer::NotOnLink);

  // Any local process may send to a netlink socket's port. Answers to the next question (route,
  // then neighbour) are queued there before it is asked.
  const int sender = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  ASSERT_GE(sender, 0);
  sockaddr_nl own{};
  own.nl_family = AF_NETLINK;
  ASSERT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  socklen_t own_size = sizeof own;
  ASSERT_EQ(::getsockname(sender, reinterpret_cast<sockaddr*>(&own), &own_size), 0);
  std::size_t targets = 0;
  for (std::uint32_t port : own_route_ports()) {
    if (port == own.nl_pid) continue;
    ++targets;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    for (auto [type, seq] : {std::pair{RTM_NEWROUTE, 2u}, std::pair{RTM_NEWNEIGH, 3u}}) {
      const auto m = forged(type, seq);
      ::sendto(sender, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  ::close(sender);
  ASSERT_GE(targets, 1u) << "the table's socket is this process's";

  EXPECT_EQ(table->link_address(loopback, 0, local_network::kNeighbourLookupWait).kind, NeighbourAnswer::NotOnLink)
      << "a forged answer named a link-layer address for this host itself";
}

// The one socket serves every listener's accept thread at once; each question gets its own answer.
TEST(NetlinkNeighbours, ConcurrentListenersShareTheTable) {
  using namespace std::chrono_literals;
  auto table = make_netlink_neighbour_table();
  set_neighbour_table(table);
  auto settings = std::make_shared<local_network::AdvertisedSettings>(
      local_network::AdvertisedSettings::Values{"Spring Open", "S-1", true});
  std::vector<local_network::ListenerHandle> listeners;
  for (int i = 0; i < 3; ++i) {
    auto l = local_network::start_wifi_listener(settings, nullptr);
    ASSERT_TRUE(l) << l.error();
    listeners.push_back(std::move(*l));
  }
  set_neighbour_table(nullptr);

  // Each thread is a device of its own loopback address (this host itself: counted by address)
  // joining every listener, while another thread asks the table directly.
  constexpr int kDevices = 6;
  std::atomic<int> handshaken{0};
  std::atomic<bool> done{false};
  std::thread asker([&] {
    IpAddress loopback6{};
    loopback6[15] = 1;
    while (!done) {
      EXPECT_EQ(table->link_address(loopback6, 0, local_network::kNeighbourLookupWait).kind, NeighbourAnswer::NotOnLink);
    }
  });
  std::vector<std::thread> devices;
  for (int d = 1; d <= kDevices; ++d) {
    devices.emplace_back([&, d] {
      for (auto& l : listeners) {
        testing::SimDevice device;
        if (device.connect_to("127.0.0.1", l.port, "127.0.15." + std::to_string(d)) && device.handshake(5s)) ++handshaken;
      }
    });
  }
  for (auto& t : devices) t.join();
  done = true;
  asker.join();
  EXPECT_EQ(handshaken.load(), kDevices * static_cast<int>(listeners.size()));
  for (auto& l : listeners) l.request_stop();
  for (auto& l : listeners) {
    for (int i = 0; i < 1'000 && !l.ended(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(l.ended());
  }
}

}  // namespace
}  // namespace varnock::platform::linux_impl
