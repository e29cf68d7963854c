/*
 * Holds the process-wide registry of Tournament Wi-Fi advertisements, along with the helpers
 * around it. These cover per-event generation counters, lookup of an event's settings, a timed
 * wait on the registry's condition variable, and UTF-8 cutting and trimming for advertised names.
 * Tearing down an Advertisement stops its listener and then resets its registration.
 * WifiRegistryHold postpones that teardown for removed advertisements until after its lock is
 * released.
 */
#include "local_network/wifi_registry.h"

#include "judge_listener/judge_registry.h"

namespace varnock::local_network {
namespace {

// Byte count of a sequence from its lead byte; continuation bytes and invalid leads count as 1, so
// scanning loops always advance.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Decodes the character at `i`; texts here come from the JSON reader and are valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Clamped to the bytes left so a cut sequence never reads past the end. Example: é is C3 A9,
  // giving length 2 and ((0xC3&0x1F)<<6)|(0xA9&0x3F) = 192+41 = 233, U+00E9.
  len = std::min(utf8_length(b(0)), s.size() - i);
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Stops the listener before resetting the registration, the same order the move assignment applies
// to the advertisement it replaces.
Advertisement::~Advertisement() {
  listener.request_stop();
  registration.reset();
}

Advertisement& Advertisement::operator=(Advertisement&& other) noexcept {
  if (this != &other) {
    listener.request_stop();
    registration.reset();
    registration = std::move(other.registration);
    listener = std::move(other.listener);
    settings = std::move(other.settings);
    judges = std::move(other.judges);
    wifi_requested = other.wifi_requested;
    judges_requested = other.judges_requested;
  }
  return *this;
}

WifiRegistry& wifi_registry() {
  // Never freed, so no static destructor tears it down under threads still running at exit.
  static WifiRegistry* registry = new WifiRegistry;  // lives to the very end of the process
  return *registry;
}

std::uint64_t wifi_generation(const WifiRegistry& registry, const std::string& event_id) {
  auto it = registry.generations.find(event_id);
  // An event never advanced reads as 0; advancing creates its entry at 0 and makes it 1.
  return it == registry.generations.end() ? 0 : it->second;
}

void advance_wifi_generation(WifiRegistry& registry, const std::string& event_id) {
  ++registry.generations[event_id];
}

WifiRegistryHold::~WifiRegistryHold() {
  // Unlocking before clearing lets the dropped advertisements' destructors, which reset their
  // registrations, run outside the registry lock.
  if (lock.owns_lock()) lock.unlock();
  dropped.clear();  // each withdrawal waits at most its limit, with no lock held
}

std::shared_ptr<AdvertisedSettings> event_settings(WifiRegistry& registry, const std::string& event_id) {
  if (auto it = registry.advertisements.find(event_id); it != registry.advertisements.end()) {
    return it->second.settings;
  }
  // A running advertisement is checked before a pending start.
  if (auto it = registry.starting.find(event_id); it != registry.starting.end()) return it->second->settings;
  return nullptr;
}

bool wait_for_wifi_registry(const std::function<bool(const WifiRegistry&)>& done,
                            std::chrono::milliseconds limit) {
  auto& registry = wifi_registry();
  std::unique_lock<std::mutex> hold(registry.lock);
  // The predicate is checked before the first wait, so a condition already true returns at once;
  // the result is done's value when waiting ends.
  return registry.changed.wait_for(hold, limit, [&] { return done(registry); });
}

std::string cut_utf8_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  // Counts characters by lead byte; max_chars 0 gives an empty string. Example: "héllo" with 2
  // keeps h and é, 3 bytes.
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
    i += std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
  }
  return std::string(text.substr(0, i));
}

std::string trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  // end stays just past the last non-space character, so an all-space tail is dropped and
  // all-space text gives empty. Example: "  ab" plus U+3000 gives begin 2, end 4, "ab".
  for (std::size_t i = begin; i < text.size();) {
    std::size_t len = 0;
    const bool space = is_white_space(decode_at(text, i, len));
    i += len;
    if (!space) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string advertised_event_name(std::string_view text) {
  // Cutting comes before trimming, so leading white space counts toward the 48 characters.
  std::string name = trim_unicode_white_space(cut_utf8_chars(text, kAdvertisedNameChars));
  return name.empty() ? std::string("Varnock") : name;
}

std::string wifi_string_field(const Json& body, const char* name, std::size_t max_chars) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  return cut_utf8_chars(it->get_ref<const std::string&>(), max_chars);
}

}  // namespace varnock::local_network
