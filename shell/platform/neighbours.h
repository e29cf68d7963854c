#pragma once
// The neighbour seam: the link-layer address under which this host knows a peer on one of its own
// links, from the kernel's neighbour table. Whoever counts peers decides what to do without one.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

namespace varnock::platform {

// An IPv6 address, or an IPv4 one as ::ffff:a.b.c.d.
using IpAddress = std::array<std::uint8_t, 16>;

struct LinkAddress {
  int interface_index = 0;
  std::uint8_t size = 0;  // bytes used in `bytes` (6 for Ethernet and Wi-Fi)
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const LinkAddress&, const LinkAddress&) = default;
};

// What the table says of one peer.
struct NeighbourAnswer {
  enum Kind : std::uint8_t {
    // On one of this host's links, known there by `link`.
    Link,
    // The kernel says it is not on one of this host's links (reached through a router, this host
    // itself, no route), or it is on a link without link-layer addresses, or this system's table
    // cannot be asked at all: its address is all there is to know it by, the same for every
    // connection.
    NotOnLink,
    // Its link-layer address could not be told now: the table did not answer within the wait, or
    // the peer is on one of this host's links without a resolved entry. Another connection of the
    // same host may be told, so its address says nothing of which host it is.
    Untold,
  };
  Kind kind = Untold;
  LinkAddress link;  // for Link only
};

class NeighbourTable {
 public:
  virtual ~NeighbourTable() = default;
  // `scope_interface` names the link of a link-local address (0 for any other).
  virtual NeighbourAnswer link_address(const IpAddress& address, int scope_interface,
                                       std::chrono::milliseconds wait) = 0;
};

// The process-wide table (installed once at start, or by a test); null before installation.
std::shared_ptr<NeighbourTable> neighbour_table();
void set_neighbour_table(std::shared_ptr<NeighbourTable> table);

// True for ::ffff:a.b.c.d.
bool is_ipv4_mapped(const IpAddress& address);

}  // namespace varnock::platform
