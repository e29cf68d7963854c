#pragma once
// One TCP listener per advertised event: an accept thread, a few connection workers that drive every
// device while it needs no thread (its handshake, a player's join), and a thread of its own for
// each device that does (a judge).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "local_network/device_connection.h"
#include "local_network/wifi_limits.h"

namespace varnock::local_network {

// The threads of one listener that wait for its sockets; a stop wakes them at once.
struct ListenerWaiters;
void wake_listener_threads(ListenerWaiters& waiters);

struct ListenerHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint16_t port = 0;
  // Open connections of this listener (shared with its threads).
  std::shared_ptr<std::atomic<std::size_t>> open_connections;
  // The accept thread and connection threads still running; each lowers it as its last use of the
  // listener's state, so a process may end (and run its exit-time clean-up) once it is zero.
  std::shared_ptr<std::atomic<std::size_t>> running_threads;

  std::shared_ptr<ListenerWaiters> waiters;

  void request_stop() const {
    if (stop) stop->exchange(true);
    if (waiters) wake_listener_threads(*waiters);
  }
  bool ended() const { return !running_threads || running_threads->load() == 0; }
};

// How many connections all listeners together may hold: the descriptor limit less
// kDescriptorReserve and less the listeners' own descriptors, at most kMaxConnectionsInAll. Read at
// every accept, so it follows the limit.
std::size_t connection_budget();
std::size_t open_connections_in_all();
// Descriptors the running listeners hold themselves (sockets and workers' epoll descriptors).
std::size_t listener_descriptors_in_all();
// Raises the soft descriptor limit to the hard one, once at start-up; the budget follows it.
void raise_descriptor_limit();

// Listens dual-stack on one system-chosen port (IPv4 only where the system has no IPv6). The error
// is the system's own text.
Result<ListenerHandle> start_wifi_listener(std::shared_ptr<AdvertisedSettings> settings,
                                           std::shared_ptr<JudgeHandler> handler);

}  // namespace varnock::local_network
