#include "platform/fake/fake_neighbours.h"

namespace varnock::platform::fake {

std::optional<LinkAddress> FakeNeighbours::link_address(const IpAddress& address, int, std::chrono::milliseconds) {
  ++questions_;
  std::lock_guard hold(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FakeNeighbours::put(const IpAddress& address, const LinkAddress& link) {
  std::lock_guard hold(lock_);
  entries_[address] = link;
}

void FakeNeighbours::remove(const IpAddress& address) {
  std::lock_guard hold(lock_);
  entries_.erase(address);
}

}  // namespace varnock::platform::fake
