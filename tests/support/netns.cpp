#include "support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace varnock::testing {

NetnsScope::NetnsScope(const std::string& name) {
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (saved_ >= 0 && target >= 0) entered_ = ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

NetnsScope::~NetnsScope() {
  // A thread left in another namespace would make every later socket of it there: never go on so.
  if (entered_ && ::setns(saved_, CLONE_NEWNET) != 0) std::abort();
  if (saved_ >= 0) ::close(saved_);
}

bool send_router_advertisement(const std::string& interface, std::uint16_t lifetime_seconds) {
  const unsigned index = ::if_nametoindex(interface.c_str());
  if (index == 0) return false;
  sockaddr_in6 source{};
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return false;
  for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6 || interface != i->ifa_name) continue;
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
    if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) source = *a6;
  }
  ::freeifaddrs(all);
  if (source.sin6_family != AF_INET6) return false;
  source.sin6_scope_id = index;

  // Receivers take an advertisement only from a link-local source with the hop limit 255.
  const int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) return false;
  const int hops = 255;
  bool ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0 &&
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0 &&
            ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0;  // fails while tentative
  // The kernel fills in the checksum of an ICMPv6 raw socket.
  nd_router_advert ra{};
  ra.nd_ra_type = ND_ROUTER_ADVERT;
  ra.nd_ra_code = 0;
  ra.nd_ra_curhoplimit = 64;
  ra.nd_ra_router_lifetime = htons(lifetime_seconds);
  sockaddr_in6 all_nodes{};
  all_nodes.sin6_family = AF_INET6;
  all_nodes.sin6_scope_id = index;
  ::inet_pton(AF_INET6, "ff02::1", &all_nodes.sin6_addr);
  ok = ok && ::sendto(fd, &ra, sizeof ra, 0, reinterpret_cast<const sockaddr*>(&all_nodes), sizeof all_nodes) ==
                 static_cast<ssize_t>(sizeof ra);
  ::close(fd);
  return ok;
}

}  // namespace varnock::testing
