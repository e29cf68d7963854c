#pragma once
// One TCP listener per advertised event, polled on its own thread, each device on a thread of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "local_network/device_connection.h"
#include "local_network/wifi_limits.h"

namespace varnock::local_network {

struct ListenerHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint16_t port = 0;
  // Open connections of this listener (shared with its threads).
  std::shared_ptr<std::atomic<std::size_t>> open_connections;

  void request_stop() const {
    if (stop) stop->exchange(true);
  }
};

// Listens dual-stack on one system-chosen port (IPv4 only where the system has no IPv6). The error
// is the system's own text.
Result<ListenerHandle> start_wifi_listener(std::shared_ptr<AdvertisedSettings> settings,
                                           std::shared_ptr<JudgeHandler> handler);

}  // namespace varnock::local_network
