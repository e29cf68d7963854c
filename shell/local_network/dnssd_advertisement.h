#pragma once
// Registers an advertised event by DNS-SD under a name unique within the process, with the fixed
// failure texts the page shows, and withdraws it again.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "local_network/wifi_limits.h"
#include "platform/dnssd.h"

namespace varnock::local_network {

inline constexpr std::string_view kServiceType = "_varnock._tcp";
// A DNS label holds at most 63 bytes; longer instance names cannot be registered at all.
inline constexpr std::size_t kMaxInstanceNameBytes = 63;

inline constexpr std::string_view kTextCannotDescribe =
    "Wi-Fi service failed: Windows could not describe the service.";
inline constexpr std::string_view kTextDnsSdErrorPrefix = "Wi-Fi service failed: Windows DNS-SD error ";
inline constexpr std::string_view kTextNoAnswer = "Wi-Fi service failed: Windows did not answer in time.";

// One live registration; dropping it withdraws it and releases its name.
class DnsSdRegistration {
 public:
  DnsSdRegistration(std::string instance_name, std::unique_ptr<platform::DnsSdRegistration> live);
  ~DnsSdRegistration();
  DnsSdRegistration(const DnsSdRegistration&) = delete;
  DnsSdRegistration& operator=(const DnsSdRegistration&) = delete;

  const std::string& instance_name() const { return instance_name_; }

 private:
  std::string instance_name_;
  std::unique_ptr<platform::DnsSdRegistration> live_;
};

Result<std::unique_ptr<DnsSdRegistration>> advertise_lan_service(const std::string& name,
                                                                 std::string_view service_type,
                                                                 std::uint16_t port,
                                                                 std::chrono::milliseconds wait);
void drop_dns_sd_registration(std::unique_ptr<DnsSdRegistration> registration);
// Withdraws a live registration, waiting at most `limit`: past it the withdrawal goes on without the
// caller, and the registration ends on this side all the same.
void withdraw_within(std::unique_ptr<platform::DnsSdRegistration> live, std::chrono::milliseconds limit);

// Takes the first free base name for `name` ("N", "N (2)", "N (3)", ...), each cut to 63 bytes on a
// character boundary with its suffix kept whole, and records it as taken. A name is taken when one
// equal to it without regard to ASCII letter case is.
std::string reserve_service_name(const std::string& name);
void release_service_name(const std::string& name);
std::vector<std::string> advertised_names();

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a UTF-8 character boundary.
std::string_view cut_utf8_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace varnock::local_network
