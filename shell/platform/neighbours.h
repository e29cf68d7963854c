#pragma once
// The neighbour seam: the link-layer address under which this host knows a peer on one of its own
// links, from the kernel's neighbour table. Whoever counts peers decides what to do without one.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace varnock::platform {

// An IPv6 address, or an IPv4 one as ::ffff:a.b.c.d.
using IpAddress = std::array<std::uint8_t, 16>;

struct LinkAddress {
  int interface_index = 0;
  std::uint8_t size = 0;  // bytes used in `bytes` (6 for Ethernet and Wi-Fi)
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const LinkAddress&, const LinkAddress&) = default;
};

class NeighbourTable {
 public:
  virtual ~NeighbourTable() = default;
  // The link-layer address of `address` when it lies on a directly connected subnet and the table
  // holds a resolved entry for it; none when the peer is reached through a router, is this host
  // itself, has no resolved entry, or the table did not answer within `wait`. `scope_interface`
  // names the link of a link-local address (0 for any other).
  virtual std::optional<LinkAddress> link_address(const IpAddress& address, int scope_interface,
                                                  std::chrono::milliseconds wait) = 0;
};

// The process-wide table (installed once at start, or by a test); null before installation.
std::shared_ptr<NeighbourTable> neighbour_table();
void set_neighbour_table(std::shared_ptr<NeighbourTable> table);

// True for ::ffff:a.b.c.d.
bool is_ipv4_mapped(const IpAddress& address);

}  // namespace varnock::platform
