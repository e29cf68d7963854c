/*
 * Holds the process-wide NeighbourTable under a mutex; callers get a shared_ptr copy that stays
 * valid if the table is replaced.
 */
#include "platform/neighbours.h"

#include <algorithm>
#include <mutex>

namespace varnock::platform {

namespace {
std::mutex g_mu;
std::shared_ptr<NeighbourTable> g_table;
}  // namespace

std::shared_ptr<NeighbourTable> neighbour_table() {
  std::lock_guard l(g_mu);
  return g_table;
}

void set_neighbour_table(std::shared_ptr<NeighbourTable> table) {
  std::lock_guard l(g_mu);
  g_table = std::move(table);
}

// Bytes 0 to 9 zero, then bytes 10 and 11 0xff.
bool is_ipv4_mapped(const IpAddress& address) {
  return std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         address[10] == 0xff && address[11] == 0xff;
}

}  // namespace varnock::platform
