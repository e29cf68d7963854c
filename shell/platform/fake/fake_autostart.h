/*
 * Keeps sign-in entries in a map keyed by name behind a mutex; one switch makes both add and
 * remove fail without touching the map.
 */
#pragma once
// Sign-in entries kept in memory for tests, with an injectable failure.
#include <map>
#include <mutex>

#include "platform/autostart.h"

namespace varnock::platform::fake {

class FakeAutostart final : public Autostart {
 public:
  Status add(const std::string& name, const std::vector<std::string>& argv) override {
    std::lock_guard l(mu_);
    if (fail_) return fail("autostart failed");
    entries_[name] = argv;
    return {};
  }
  // An absent name succeeds, as the interface asks.
  Status remove(const std::string& name) override {
    std::lock_guard l(mu_);
    if (fail_) return fail("autostart failed");
    entries_.erase(name);
    return {};
  }
  void fail_all(bool on) { std::lock_guard l(mu_); fail_ = on; }
  std::map<std::string, std::vector<std::string>> entries() const { std::lock_guard l(mu_); return entries_; }

 private:
  mutable std::mutex mu_;
  bool fail_ = false;
  std::map<std::string, std::vector<std::string>> entries_;
};

}  // namespace varnock::platform::fake
