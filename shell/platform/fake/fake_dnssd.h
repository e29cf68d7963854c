#pragma once
// In-process DNS-SD for tests and the harness: records what was registered and withdrawn, can fail
// on demand, and can hold registrations at a gate so tests order races deterministically.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dnssd.h"

namespace varnock::platform::fake {

class FakeDnsSd : public DnsSdPublisher, public std::enable_shared_from_this<FakeDnsSd> {
 public:
  struct Event {
    enum class Kind { Register, Deregister };
    Kind kind;
    std::string name;
    std::uint16_t port = 0;
  };

  Result<std::unique_ptr<DnsSdRegistration>, DnsSdFailure> register_service(
      const std::string& instance_name, const std::string& service_type, std::uint16_t port,
      std::chrono::milliseconds wait, std::chrono::milliseconds withdraw_wait) override;

  // While closed, registrations wait at the gate (or time out after their wait).
  void close_gate();
  void open_gate();
  // Lets exactly one waiting registration through (the oldest).
  void pass_one();
  // Blocks until `count` registrations wait at the gate; false after `limit`.
  bool wait_for_waiting(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next registration fails with this outcome (after passing the gate).
  void fail_next(DnsSdFailure failure);
  // While stalled, withdrawals hang, whatever their limit, as with a daemon that stopped answering.
  void stall_withdrawals();
  // Lets every hanging withdrawal finish, and waits until they have.
  void release_withdrawals();
  // Blocks until `count` withdrawals hang; false after `limit`.
  bool wait_for_stalled(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));

  std::vector<Event> events() const;
  // Live registrations, as "name:port".
  std::vector<std::string> live() const;
  // Called (outside the fake's lock) for every registration and withdrawal.
  std::function<void(const Event&)> observer;

 private:
  friend class FakeRegistration;
  void withdrawn(const std::string& name, std::uint16_t port);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gate_open_ = true;
  std::size_t waiting_ = 0;
  std::size_t passes_ = 0;
  bool stall_ = false;
  std::size_t stalled_ = 0;
  std::optional<DnsSdFailure> next_failure_;
  std::vector<Event> events_;
  std::vector<std::string> live_;
};

}  // namespace varnock::platform::fake
