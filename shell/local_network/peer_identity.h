#pragma once
// Who a connection counts against in the per-peer bound: one host, whatever addresses it takes. A
// peer on one of this host's links is known by its link-layer address (every phone at a venue shares
// the Wi-Fi's one IPv6 /64, but not its link-layer address); a peer seen through a router by its
// IPv4 address or its IPv6 /64. The peers known by address share half of a listener's slots
// (PeerSlots): a host that routes has as many /64s as it likes. A peer whose link-layer address
// could not be told (no answer within the wait, no resolved entry) is untold and takes no slot.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/neighbours.h"

namespace varnock::local_network {

struct PeerKey {
  enum Kind : std::uint8_t { None = 0, Link = 1, Ipv4 = 2, Ipv6Prefix = 3, Untold = 4 };
  // The kind, then: a link's interface index (4 bytes), length and address; an IPv4 address; the
  // first 8 bytes of an IPv6 address; nothing for an untold peer.
  std::array<std::uint8_t, 40> bytes{};
  Kind kind() const { return static_cast<Kind>(bytes[0]); }
  // Not known by a link-layer address of its own: behind a router, this host itself, or no table
  // to ask.
  bool by_address() const { return kind() != Link; }
  friend bool operator==(const PeerKey&, const PeerKey&) = default;
};

struct PeerKeyHash {
  std::size_t operator()(const PeerKey& k) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size()));
  }
};

// `table` may be null (no neighbour table on this system): every peer is then counted by address.
PeerKey peer_key(const sockaddr_storage& peer, platform::NeighbourTable* table);

// One listener's slots by peer: each peer at most kMaxConnectionsPerPeer, and, where the listener
// can tell on-link peers from the rest (it has a neighbour table), the peers known by address at
// most kMaxRoutedConnectionsPerListener together. The listener's own total is counted beside it.
class PeerSlots {
 public:
  explicit PeerSlots(bool routed_pool) : routed_pool_(routed_pool) {}
  // Takes a slot for `peer`, or none when its own count or its pool is full, or it is untold.
  bool take(const PeerKey& peer);
  void release(const PeerKey& peer);
  std::size_t routed() const;

 private:
  bool in_routed_pool(const PeerKey& peer) const { return routed_pool_ && peer.by_address(); }

  const bool routed_pool_;
  mutable std::mutex lock_;
  std::unordered_map<PeerKey, std::size_t, PeerKeyHash> per_peer_;
  std::size_t routed_ = 0;
};

// "link 3 02:00:00:00:00:01", "ipv4 10.0.0.2", "ipv6 fd00:1:2:3::/64": for tests and diagnostics.
std::string describe(const PeerKey& key);

}  // namespace varnock::local_network
