#pragma once
// The end of a test that started Tournament Wi-Fi events in-process: every event stopped, the
// DNS-SD stand-in removed, and each listener's threads awaited, so that none runs on under the
// process's exit-time clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "local_network/wifi_registry.h"
#include "local_network/wifi_service.h"
#include "platform/dnssd.h"

namespace varnock::testing {

inline void stop_all_wifi_and_wait() {
  std::vector<local_network::ListenerHandle> listeners;
  {
    auto& r = local_network::wifi_registry();
    std::lock_guard lock(r.lock);
    for (auto& [id, advertisement] : r.advertisements) listeners.push_back(advertisement.listener);
  }
  local_network::stop_all_wifi();
  platform::set_dnssd_publisher(nullptr);
  for (const auto& l : listeners) {
    for (int i = 0; i < 1'000 && !l.ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(l.ended());
  }
}

}  // namespace varnock::testing
