#pragma once
// A neighbour table for tests: answers the entries a test puts in, "untold" for the addresses it
// leaves untold (as the kernel's table does when it answers too late), "not on-link" for any other
// address, and counts the questions.
#include <atomic>
#include <map>
#include <mutex>

#include "platform/neighbours.h"

namespace varnock::platform::fake {

class FakeNeighbours : public NeighbourTable {
 public:
  NeighbourAnswer link_address(const IpAddress& address, int scope_interface,
                               std::chrono::milliseconds wait) override;
  void put(const IpAddress& address, const LinkAddress& link);
  void untold(const IpAddress& address);
  void remove(const IpAddress& address);
  std::size_t questions() const { return questions_.load(); }

 private:
  std::mutex lock_;
  std::map<IpAddress, NeighbourAnswer> entries_;
  std::atomic<std::size_t> questions_{0};
};

}  // namespace varnock::platform::fake
