/*
 * Stands in for a DNS-SD publisher. One mutex and one condition variable serve the gate, the pass
 * credits, the withdrawal stall and every waiter. register_service waits at the gate, then either
 * takes the scripted failure or records a Register event and a live "name:port" entry, and returns
 * a FakeRegistration. Destroying that registration calls withdrawn, which may hang at the stall
 * before it records a Deregister event. The observer runs only after the lock is released.
 */
#include "platform/fake/fake_dnssd.h"

#include <algorithm>

namespace varnock::platform::fake {

// Holds the fake through a shared owner, so the fake outlives every registration it returned; the
// destructor is the only way a withdrawal happens.
class FakeRegistration : public DnsSdRegistration {
 public:
  FakeRegistration(std::shared_ptr<FakeDnsSd> owner, std::string name, std::uint16_t port)
      : owner_(std::move(owner)), name_(std::move(name)), port_(port) {}
  ~FakeRegistration() override { owner_->withdrawn(name_, port_); }

 private:
  std::shared_ptr<FakeDnsSd> owner_;
  std::string name_;
  std::uint16_t port_;
};

Result<std::unique_ptr<DnsSdRegistration>, DnsSdFailure> FakeDnsSd::register_service(
    const std::string& instance_name, const std::string& service_type, std::uint16_t port,
    std::chrono::milliseconds wait, std::chrono::milliseconds) {
  (void)service_type;
  std::optional<DnsSdFailure> failure;
  {
    std::unique_lock<std::mutex> hold(mu_);
    // Counted and announced before waiting, so wait_for_waiting can see this caller standing at
    // the gate.
    ++waiting_;
    cv_.notify_all();
    // On time-out nothing is recorded and any scripted failure stays for a later call.
    const bool passed = cv_.wait_for(hold, wait, [&] { return gate_open_ || passes_ > 0; });
    --waiting_;
    if (!passed) return fail(DnsSdFailure{DnsSdFailure::Kind::Timeout, 0});
    // A credit is spent only while the gate is closed; an open gate leaves the count untouched.
    if (!gate_open_) --passes_;
    // Exactly one call that passed the gate takes the scripted failure, and that call records
    // nothing.
    failure = std::exchange(next_failure_, std::nullopt);
    if (!failure) {
      events_.push_back({Event::Kind::Register, instance_name, port});
      live_.push_back(instance_name + ":" + std::to_string(port));
    }
  }
  if (failure) return fail(*failure);
  if (observer) observer({Event::Kind::Register, instance_name, port});
  return std::unique_ptr<DnsSdRegistration>(new FakeRegistration(shared_from_this(), instance_name, port));
}

void FakeDnsSd::withdrawn(const std::string& name, std::uint16_t port) {
  {
    std::unique_lock<std::mutex> hold(mu_);
    if (stall_) {
      ++stalled_;
      cv_.notify_all();
      cv_.wait(hold, [&] { return !stall_; });
      --stalled_;
      cv_.notify_all();
    }
    events_.push_back({Event::Kind::Deregister, name, port});
    // Only the first match is erased, so a name and port registered twice stays live until both
    // are withdrawn.
    auto it = std::find(live_.begin(), live_.end(), name + ":" + std::to_string(port));
    if (it != live_.end()) live_.erase(it);
  }
  if (observer) observer({Event::Kind::Deregister, name, port});
}

void FakeDnsSd::close_gate() {
  std::lock_guard<std::mutex> hold(mu_);
  gate_open_ = false;
  // Clears left-over credits, so passes granted earlier do not let later callers through.
  passes_ = 0;
}

void FakeDnsSd::open_gate() {
  std::lock_guard<std::mutex> hold(mu_);
  gate_open_ = true;
  cv_.notify_all();
}

void FakeDnsSd::pass_one() {
  std::lock_guard<std::mutex> hold(mu_);
  ++passes_;
  cv_.notify_all();
}

bool FakeDnsSd::wait_for_waiting(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, limit, [&] { return waiting_ >= count; });
}

void FakeDnsSd::stall_withdrawals() {
  std::lock_guard<std::mutex> hold(mu_);
  stall_ = true;
}

void FakeDnsSd::release_withdrawals() {
  std::unique_lock<std::mutex> hold(mu_);
  stall_ = false;
  cv_.notify_all();
  // Returns only once every stalled withdrawal has left the stall and, under the same lock,
  // recorded its event.
  cv_.wait(hold, [&] { return stalled_ == 0; });
}

bool FakeDnsSd::wait_for_stalled(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, limit, [&] { return stalled_ >= count; });
}

void FakeDnsSd::fail_next(DnsSdFailure failure) {
  std::lock_guard<std::mutex> hold(mu_);
  next_failure_ = failure;
}

std::vector<FakeDnsSd::Event> FakeDnsSd::events() const {
  std::lock_guard<std::mutex> hold(mu_);
  return events_;
}

std::vector<std::string> FakeDnsSd::live() const {
  std::lock_guard<std::mutex> hold(mu_);
  return live_;
}

}  // namespace varnock::platform::fake
