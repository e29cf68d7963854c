#pragma once
// The process-wide table of running Tournament Wi-Fi advertisements, one per event id, shared by the
// "wifi" route, the judges route and the exit path. Lock order: this registry's lock first, then an
// event's settings lock, its JudgeListener lock or the advertised-names lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "local_network/device_connection.h"
#include "local_network/dnssd_advertisement.h"
#include "local_network/tournament_listener.h"

namespace varnock::judge_listener {
class JudgeListener;
}

namespace varnock::local_network {

inline constexpr std::size_t kAdvertisedNameChars = 48;

struct Advertisement {
  std::unique_ptr<DnsSdRegistration> registration;
  ListenerHandle listener;
  std::shared_ptr<AdvertisedSettings> settings;
  std::shared_ptr<judge_listener::JudgeListener> judges;
  bool wifi_requested = false;
  bool judges_requested = false;

  Advertisement() = default;
  Advertisement(Advertisement&&) = default;
  // Replacing an advertisement drops the old one first, exactly as removing it would.
  Advertisement& operator=(Advertisement&& other) noexcept;
  // Stops the listener (and with it every connection), then withdraws the registration (up to the
  // withdrawal wait). Judge acceptance is left as it is.
  ~Advertisement();
};

struct WifiRegistry {
  std::mutex lock;
  std::map<std::string, Advertisement> advertisements;
  std::map<std::string, std::uint64_t> generations;
  std::map<std::string, std::string> session_codes;  // the judges route's alone
};

WifiRegistry& wifi_registry();

// The caller holds `registry.lock` for all of these.
std::uint64_t wifi_generation(const WifiRegistry& registry, const std::string& event_id);
void advance_wifi_generation(WifiRegistry& registry, const std::string& event_id);
// Advances the generation and removes (and drops) the event's advertisement, if any.
void remove_advertisement(WifiRegistry& registry, const std::string& event_id);

// The judges route's "wifiStop": judge acceptance off, and the advertisement goes unless the "wifi"
// route still wants it. Takes the lock.
void stop_event_wifi(const std::string& event_id);

// First 48 characters, then Unicode white space trimmed at both ends; "Varnock" when nothing is left.
std::string advertised_event_name(std::string_view text);
// The member's text cut to `max_chars` characters; empty when absent or not a string.
std::string wifi_string_field(const Json& body, const char* name, std::size_t max_chars);

// UTF-8 helpers shared with the judges route.
std::string cut_utf8_chars(std::string_view text, std::size_t max_chars);
std::string trim_unicode_white_space(std::string_view text);

}  // namespace varnock::local_network
