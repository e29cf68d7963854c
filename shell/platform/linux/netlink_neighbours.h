#pragma once
// The neighbour table through rtnetlink: one route question and one neighbour question per peer, on
// one socket for the process, each answered by the kernel as it is asked (no table dumps).
#include <memory>

#include "platform/neighbours.h"

namespace varnock::platform::linux_impl {

std::shared_ptr<NeighbourTable> make_netlink_neighbour_table();

}  // namespace varnock::platform::linux_impl
