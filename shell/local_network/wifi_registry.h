#pragma once
// The process-wide table of running Tournament Wi-Fi advertisements, one per event id, shared by the
// "wifi" route, the judges route and the exit path. Lock order: this registry's lock first, then an
// event's settings lock, its JudgeListener lock or the advertised-names lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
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

// A request that waits on an event's start: a players' "start" or a judges' "wifiStart". It is
// settled, under the registry lock, by whatever decides its outcome first.
struct StartTicket {
  enum class Side { Players, Judges };
  enum class State {
    Waiting,
    Up,         // the advertisement came up
    Overtaken,  // a later request switched this side off (or restarted the event) first
    Failed,     // the start this request made failed; `PendingStart::failure` says why
    Retry,      // the start this request joined failed: as it arrived after that start, it starts anew
  };
  Side side;
  bool creator;
  State state = State::Waiting;
};

// Why a start failed: its listener (the system's text) or its DNS-SD registration (the failure text
// the page shows).
struct StartFailure {
  bool listener = false;
  std::string text;
};

// An event's start while its listener opens and its registration is awaited. The flags and
// settings take every later request at once, exactly as a running advertisement would; the
// advertisement is inserted with them when the registration completes.
struct PendingStart {
  std::string event_id;
  std::string name;  // the name it registers under
  std::shared_ptr<AdvertisedSettings> settings;
  std::shared_ptr<judge_listener::JudgeListener> judges;
  ListenerHandle listener;  // once opened
  bool wifi_requested = false;
  bool judges_requested = false;
  std::vector<std::shared_ptr<StartTicket>> tickets;
  StartFailure failure;
  std::chrono::steady_clock::time_point deadline;
};

struct WifiRegistry {
  std::mutex lock;
  // Signalled for every request that reaches the table and every start that settles.
  std::condition_variable changed;
  std::map<std::string, Advertisement> advertisements;
  // At most one per event, and never for an event that has an advertisement.
  std::map<std::string, std::shared_ptr<PendingStart>> starting;
  std::map<std::string, std::uint64_t> generations;
  std::map<std::string, std::string> session_codes;  // the judges route's alone
  std::uint64_t arrivals = 0;      // requests that reached the table, for tests to order them
  std::size_t start_threads = 0;   // starts still opening or registering, abandoned ones included
};

WifiRegistry& wifi_registry();

// The registry lock. Advertisements removed while it is held are dropped once it is released, so a
// withdrawal that the daemon keeps waiting never holds up requests for other events.
class WifiRegistryHold {
 public:
  explicit WifiRegistryHold(WifiRegistry& r) : registry(r), lock(r.lock) {}
  ~WifiRegistryHold();
  WifiRegistryHold(const WifiRegistryHold&) = delete;
  WifiRegistryHold& operator=(const WifiRegistryHold&) = delete;

  WifiRegistry& registry;
  std::vector<Advertisement> dropped;  // listeners already told to stop
  std::unique_lock<std::mutex> lock;
};

// The caller holds `registry.lock` for all of these.
std::uint64_t wifi_generation(const WifiRegistry& registry, const std::string& event_id);
void advance_wifi_generation(WifiRegistry& registry, const std::string& event_id);
// Advances the generation and removes the event's advertisement (dropped as the hold ends) or
// cancels its pending start.
void remove_advertisement(WifiRegistryHold& hold, const std::string& event_id);
// The settings of the event's advertisement or pending start; none without either.
std::shared_ptr<AdvertisedSettings> event_settings(WifiRegistry& registry, const std::string& event_id);

// Blocks until `done` holds for the registry (checked under its lock) or `limit` passes.
bool wait_for_wifi_registry(const std::function<bool(const WifiRegistry&)>& done,
                            std::chrono::milliseconds limit);

// The requests of the two routes, each taking effect as it reaches the registry (its arrival), on
// a running advertisement or a pending start alike. Each takes the lock.
//
// The "wifi" route's "start": true when the event is advertised for players as it answers, false
// when a later request on the event switched the players' side off or restarted it first.
Result<bool, StartFailure> start_players_wifi(const std::string& event_id,
                                              const AdvertisedSettings::Values& values);
// The "wifi" route's "stop": the players' side goes; the judges', if on, stays.
void stop_players_wifi(const std::string& event_id);
// The judges route's "wifiStart", with the event's last session code. Succeeds also when a later
// request switched the judges off first; the judges route's reading then tells so.
Result<void, StartFailure> start_judges_wifi(const std::string& event_id, const std::string& event_name);
// The judges route's "wifiStop": judge acceptance off, and the advertisement goes unless the "wifi"
// route still wants it.
void stop_event_wifi(const std::string& event_id);

// First 48 characters, then Unicode white space trimmed at both ends; "Varnock" when nothing is left.
std::string advertised_event_name(std::string_view text);
// The member's text cut to `max_chars` characters; empty when absent or not a string.
std::string wifi_string_field(const Json& body, const char* name, std::size_t max_chars);

// UTF-8 helpers shared with the judges route.
std::string cut_utf8_chars(std::string_view text, std::size_t max_chars);
std::string trim_unicode_white_space(std::string_view text);

}  // namespace varnock::local_network
