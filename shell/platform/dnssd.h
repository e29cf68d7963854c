#pragma once
// The DNS-SD seam: registers one service instance in the "local" domain for this host, without text
// records, and withdraws it. Names are chosen and kept unique above this seam.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace varnock::platform {

struct DnsSdFailure {
  enum class Kind {
    Describe,  // the service could not be described (bad name or type)
    Register,  // the request was refused at once; `code` says why
    Timeout,   // no answer within the wait
    Status,    // the daemon answered with a failure; `code` says which
  };
  Kind kind = Kind::Status;
  std::uint32_t code = 0;
};

// A live registration. Destroying it withdraws it, waiting at most the withdrawal limit given to
// the publisher; a withdrawal never fails on this side.
class DnsSdRegistration {
 public:
  virtual ~DnsSdRegistration() = default;
};

class DnsSdPublisher {
 public:
  virtual ~DnsSdPublisher() = default;
  // Waits at most `wait` for the registration to be confirmed; a late confirmation counts as a
  // time-out and the registration is withdrawn (up to `withdraw_wait` more).
  virtual Result<std::unique_ptr<DnsSdRegistration>, DnsSdFailure> register_service(
      const std::string& instance_name, const std::string& service_type, std::uint16_t port,
      std::chrono::milliseconds wait, std::chrono::milliseconds withdraw_wait) = 0;
};

// The process-wide publisher (installed once at start, or by a test); null before installation.
std::shared_ptr<DnsSdPublisher> dnssd_publisher();
void set_dnssd_publisher(std::shared_ptr<DnsSdPublisher> publisher);

}  // namespace varnock::platform
