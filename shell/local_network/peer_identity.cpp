/*
 * Turns a socket peer address into the key that its connections are counted under, and keeps one
 * listener's counts by key. peer_key widens IPv4 into the IPv4-mapped IPv6 form and asks the
 * neighbour table, when one is given, for a link-layer address. Failing that, it keys the peer by
 * its IPv4 address or its IPv6 /64. PeerSlots::take and release must be called in pairs with the
 * same key; both update the per-peer map and the routed total under one mutex. describe renders
 * any key as text.
 */
#include "local_network/peer_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "local_network/wifi_limits.h"

namespace varnock::local_network {

// An address family other than IPv4 or IPv6 yields a key of kind None. An IPv4 peer has scope 0.
PeerKey peer_key(const sockaddr_storage& peer, platform::NeighbourTable* table) {
  platform::IpAddress address{};
  int scope = 0;
  if (peer.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(peer);
    std::memcpy(address.data(), a6.sin6_addr.s6_addr, 16);
    scope = static_cast<int>(a6.sin6_scope_id);
  } else if (peer.ss_family == AF_INET) {
    // Bytes 0 to 9 stay zero, and 10 and 11 become 0xff, giving ::ffff:a.b.c.d. Both families then
    // share one 16-byte address type for the lookup and the fallback.
    address[10] = address[11] = 0xff;
    std::memcpy(address.data() + 12, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr, 4);
  } else {
    return PeerKey{};
  }
  PeerKey key;
  if (table != nullptr) {
    const platform::NeighbourAnswer answer = table->link_address(address, scope, kNeighbourLookupWait);
    if (answer.kind == platform::NeighbourAnswer::Link) {
      const platform::LinkAddress& link = answer.link;
      key.bytes[0] = PeerKey::Link;
      // Layout: kind, the interface index in host byte order, the length, then the address cut to
      // the 34 bytes left. The same link address seen on two interfaces gives two keys.
      std::memcpy(key.bytes.data() + 1, &link.interface_index, 4);
      key.bytes[5] = link.size;
      std::memcpy(key.bytes.data() + 6, link.bytes.data(), std::min<std::size_t>(link.size, key.bytes.size() - 6));
      return key;
    }
    // An untold answer returns without the address fallback. Any other answer from the table falls
    // through to the address keys below.
    if (answer.kind == platform::NeighbourAnswer::Untold) {
      key.bytes[0] = PeerKey::Untold;
      return key;
    }
  }
  if (platform::is_ipv4_mapped(address)) {
    key.bytes[0] = PeerKey::Ipv4;
    std::memcpy(key.bytes.data() + 1, address.data() + 12, 4);
  } else {
    key.bytes[0] = PeerKey::Ipv6Prefix;
    // Only the first 8 bytes are kept, so every address a host takes within one /64 counts as one
    // peer.
    std::memcpy(key.bytes.data() + 1, address.data(), 8);
  }
  return key;
}

// A first connection from a peer gets its map entry from operator[] at zero, which is then raised
// to one.
bool PeerSlots::take(const PeerKey& peer) {
  // An untold peer may be a host whose other connections are told and already hold their 32: any
  // count it took a slot under would let that host past its bound. The device tries again, and the
  // kernel, which resolved it to answer the connection, names it then.
  if (peer.kind() == PeerKey::Untold) return false;
  std::lock_guard<std::mutex> hold(lock_);
  const bool routed = in_routed_pool(peer);
  if (routed && routed_ >= kMaxRoutedConnectionsPerListener) return false;
  std::size_t& count = per_peer_[peer];
  if (count >= kMaxConnectionsPerPeer) return false;
  ++count;
  // The bool adds 0 or 1, so only peers in the routed pool raise the shared total.
  routed_ += routed;
  return true;
}

// Unknown keys are ignored. An entry is dropped at zero, so the map holds only peers with open
// slots. routed_ falls by the same rule that raised it.
void PeerSlots::release(const PeerKey& peer) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = per_peer_.find(peer);
  if (it == per_peer_.end()) return;
  if (--it->second == 0) per_peer_.erase(it);
  routed_ -= in_routed_pool(peer);
}

std::size_t PeerSlots::routed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return routed_;
}

// Reads the interface index back in host byte order, as peer_key wrote it.
std::string describe(const PeerKey& key) {
  char text[INET6_ADDRSTRLEN] = {};
  switch (key.kind()) {
    case PeerKey::Link: {
      int interface = 0;
      std::memcpy(&interface, key.bytes.data() + 1, 4);
      std::string out = "link " + std::to_string(interface) + " ";
      static constexpr char kHex[] = "0123456789abcdef";
      for (std::size_t i = 0; i < key.bytes[5]; ++i) {
        if (i > 0) out += ':';
        out += kHex[key.bytes[6 + i] >> 4];
        out += kHex[key.bytes[6 + i] & 15];
      }
      return out;
    }
    case PeerKey::Ipv4:
      ::inet_ntop(AF_INET, key.bytes.data() + 1, text, sizeof text);
      return std::string("ipv4 ") + text;
    case PeerKey::Ipv6Prefix: {
      // The missing low 8 bytes are zero-filled, so the prefix fd00:1:2:3 prints as
      // "fd00:1:2:3::/64".
      unsigned char full[16] = {};
      std::memcpy(full, key.bytes.data() + 1, 8);
      ::inet_ntop(AF_INET6, full, text, sizeof text);
      return std::string("ipv6 ") + text + "/64";
    }
    case PeerKey::Untold:
      return "untold";
    case PeerKey::None:
      break;
  }
  return "none";
}

}  // namespace varnock::local_network
