/*
 * Answers neighbour questions from a map, giving "not on-link" for any address absent from it.
 */
#include "platform/fake/fake_neighbours.h"

namespace varnock::platform::fake {

// The interface and wait are ignored, and every question counts, found or not.
NeighbourAnswer FakeNeighbours::link_address(const IpAddress& address, int, std::chrono::milliseconds) {
  ++questions_;
  std::lock_guard hold(lock_);
  auto it = entries_.find(address);
  // A removed address becomes not on-link again.
  if (it == entries_.end()) return NeighbourAnswer{NeighbourAnswer::NotOnLink, {}};
  return it->second;
}

void FakeNeighbours::put(const IpAddress& address, const LinkAddress& link) {
  std::lock_guard hold(lock_);
  entries_[address] = NeighbourAnswer{NeighbourAnswer::Link, link};
}

void FakeNeighbours::untold(const IpAddress& address) {
  std::lock_guard hold(lock_);
  entries_[address] = NeighbourAnswer{NeighbourAnswer::Untold, {}};
}

void FakeNeighbours::remove(const IpAddress& address) {
  std::lock_guard hold(lock_);
  entries_.erase(address);
}

}  // namespace varnock::platform::fake
