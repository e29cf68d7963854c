#include "platform/linux/netlink_neighbours.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace varnock::platform::linux_impl {
namespace {

// NLMSG_OK, with the message's unsigned length compared as such (the macro mixes signs, which clang
// reports).
bool message_fits(const nlmsghdr* m, int length) {
  return length >= static_cast<int>(sizeof(nlmsghdr)) && m->nlmsg_len >= sizeof(nlmsghdr) &&
         m->nlmsg_len <= static_cast<unsigned>(length);
}

using Clock = std::chrono::steady_clock;

// An error reply that says nothing of the peer, only of this moment.
bool transient(const nlmsghdr* m) {
  if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return true;
  const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
  return error == ENOMEM || error == ENOBUFS || error == EAGAIN || error == EINTR || error == EBUSY;
}

// Room for one request: its header, its family's header and two short attributes.
struct Request {
  nlmsghdr header;
  union {
    rtmsg route;
    ndmsg neighbour;
  };
  char attributes[64];
};

void add_attribute(Request& r, unsigned short type, const void* data, std::size_t size) {
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&r) + NLMSG_ALIGN(r.header.nlmsg_len));
  a->rta_type = type;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(a), data, size);
  r.header.nlmsg_len = NLMSG_ALIGN(r.header.nlmsg_len) + RTA_ALIGN(a->rta_len);
}

class NetlinkNeighbours : public NeighbourTable {
 public:
  // The socket is opened at once, while the process has descriptors to spare, not at the first
  // device of a flood.
  NetlinkNeighbours() { open(); }
  ~NetlinkNeighbours() override {
    if (fd_ >= 0) ::close(fd_);
  }

  NeighbourAnswer link_address(const IpAddress& address, int scope_interface,
                               std::chrono::milliseconds wait) override {
    constexpr NeighbourAnswer kNotOnLink{NeighbourAnswer::NotOnLink, {}};
    constexpr NeighbourAnswer kUntold{NeighbourAnswer::Untold, {}};
    const bool v4 = is_ipv4_mapped(address);
    const unsigned char family = v4 ? AF_INET : AF_INET6;
    const unsigned char* bytes = address.data() + (v4 ? 12 : 0);
    const std::size_t size = v4 ? 4 : 16;
    const auto deadline = Clock::now() + wait;
    std::lock_guard hold(lock_);
    if (!open()) return kNotOnLink;  // no table to ask on this system: the same for every peer

    // The route says whether the peer is on one of this host's links, and which.
    Request route{};
    route.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    route.header.nlmsg_type = RTM_GETROUTE;
    route.header.nlmsg_flags = NLM_F_REQUEST;
    route.route.rtm_family = family;
    route.route.rtm_dst_len = static_cast<unsigned char>(size * 8);
    add_attribute(route, RTA_DST, bytes, size);
    if (scope_interface > 0) {
      const std::uint32_t oif = static_cast<std::uint32_t>(scope_interface);
      add_attribute(route, RTA_OIF, &oif, sizeof oif);
    }
    const nlmsghdr* answer = ask(route, deadline);
    if (answer == nullptr) return kUntold;
    if (answer->nlmsg_type == NLMSG_ERROR) return transient(answer) ? kUntold : kNotOnLink;  // no route to it
    if (answer->nlmsg_type != RTM_NEWROUTE || answer->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return kUntold;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(answer));
    if (rt->rtm_type != RTN_UNICAST) return kNotOnLink;  // this host itself, or unreachable
    int interface = 0;
    int left = static_cast<int>(RTM_PAYLOAD(answer));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      if (a->rta_type == RTA_GATEWAY || a->rta_type == RTA_VIA || a->rta_type == RTA_MULTIPATH) {
        return kNotOnLink;  // through a router: its link-layer address is the router's
      }
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
        std::uint32_t oif = 0;
        std::memcpy(&oif, RTA_DATA(a), sizeof oif);
        interface = static_cast<int>(oif);
      }
    }
    if (interface <= 0) return kNotOnLink;

    // From here the peer is on `interface`: whatever keeps its link-layer address from being read
    // leaves it untold, never known by its address.
    Request neighbour{};
    neighbour.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    neighbour.header.nlmsg_type = RTM_GETNEIGH;
    neighbour.header.nlmsg_flags = NLM_F_REQUEST;
    neighbour.neighbour.ndm_family = family;
    neighbour.neighbour.ndm_ifindex = interface;
    add_attribute(neighbour, NDA_DST, bytes, size);
    answer = ask(neighbour, deadline);
    if (answer == nullptr) return kUntold;
    if (answer->nlmsg_type == NLMSG_ERROR) {
      // No entry, or none now; any other refusal is a kernel that cannot be asked for one entry
      // (before 5.0), and answers so for every peer.
      const bool no_entry = answer->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                            static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error == -ENOENT;
      return no_entry || transient(answer) ? kUntold : kNotOnLink;
    }
    if (answer->nlmsg_type != RTM_NEWNEIGH || answer->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return kUntold;
    const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(answer));
    if ((nd->ndm_state & NUD_NOARP) != 0) return kNotOnLink;  // a link without link-layer addresses
    constexpr unsigned kResolved = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
    if ((nd->ndm_state & kResolved) == 0) return kUntold;
    left = static_cast<int>(answer->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
    for (; RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      const std::size_t length = RTA_PAYLOAD(a);
      if (a->rta_type != NDA_LLADDR || length == 0 || length > LinkAddress{}.bytes.size()) continue;
      NeighbourAnswer link{NeighbourAnswer::Link, {}};
      link.link.interface_index = interface;
      link.link.size = static_cast<std::uint8_t>(length);
      std::memcpy(link.link.bytes.data(), RTA_DATA(a), length);
      return link;
    }
    return kNotOnLink;  // resolved without a link-layer address: the link has none
  }

 private:
  bool open() {
    if (fd_ >= 0) return true;
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Connected to the kernel, the socket takes no message from any other socket: a local process
    // could otherwise queue answers of its own under the next sequence numbers.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }

  // Sends `request` and answers the kernel's reply to it (an error reply too), or none when none came
  // by `deadline`. Replies to questions that ran out of time earlier are passed over.
  const nlmsghdr* ask(Request& request, Clock::time_point deadline) {
    request.header.nlmsg_seq = ++sequence_;
    if (::send(fd_, &request, request.header.nlmsg_len, 0) < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != ENOBUFS) {
        ::close(fd_);  // opened anew at the next question
        fd_ = -1;
      }
      return nullptr;
    }
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS) return nullptr;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return nullptr;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
        continue;
      }
      int length = static_cast<int>(got);
      for (auto* m = reinterpret_cast<nlmsghdr*>(buffer_.data()); message_fits(m, length); m = NLMSG_NEXT(m, length)) {
        if (m->nlmsg_seq != request.header.nlmsg_seq) continue;
        return m;
      }
      if (Clock::now() >= deadline) return nullptr;
    }
  }

  std::mutex lock_;
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
  std::vector<char> buffer_ = std::vector<char>(16'384);
};

}  // namespace

std::shared_ptr<NeighbourTable> make_netlink_neighbour_table() { return std::make_shared<NetlinkNeighbours>(); }

}  // namespace varnock::platform::linux_impl
