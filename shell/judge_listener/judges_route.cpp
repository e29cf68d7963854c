/*
 * Routes one parsed "judges" request body to an action and turns every outcome into a LocalReply.
 * handle_judges_body picks the action from the body's "type": draining inboxes works across all
 * events, while reply, snapshot, command and the default reading need an event id. The state these
 * paths share is the Wi-Fi registry, guarded by its lock. The helpers copy a listener's shared
 * pointer out under that lock, so judge calls run after it is released. reading_data is the
 * exception: it takes a listener's mutex while still holding the registry lock.
 */
#include "judge_listener/judges_route.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "judge_listener/judge_commands.h"
#include "judge_listener/judge_connection.h"
#include "judge_listener/judge_messages.h"
#include "judge_listener/judge_registry.h"
#include "local_network/wifi_registry.h"

namespace varnock::judge_listener {
namespace {

using local_network::AdvertisedSettings;
using local_network::WifiRegistry;
using local_network::wifi_registry;

// Empty for a non-object body or a missing or non-string "type"; an empty type falls through to
// the plain reading in handle_judges_body.
std::string body_type(const Json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("type");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "sourceEventId" is read only when "eventId" gives an empty string; both are limited to 128.
std::string event_id_of(const Json& body) {
  std::string id = required_string_field(body, "eventId", 128);
  if (id.empty()) id = required_string_field(body, "sourceEventId", 128);
  return id;
}

// Entries that are not integers, such as 2.5 or "3", are skipped silently; an empty or missing
// array gives no tables.
TableNumbers tables_of(const Json& body) {
  TableNumbers tables;
  if (!body.is_object()) return tables;
  auto it = body.find("tables");
  if (it == body.end() || !it->is_array()) return tables;
  for (const Json& t : *it) {
    if (t.is_number_unsigned()) {
      auto u = t.get<std::uint64_t>();
      // Unsigned values above the int64 maximum are dropped; for example 9223372036854775808
      // (2^63) is skipped, while 9223372036854775807 is kept.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        tables.push_back(static_cast<std::int64_t>(u));
      }
    } else if (t.is_number_integer()) {
      tables.push_back(t.get<std::int64_t>());
    }
  }
  return tables;
}

Json member_or_null(const Json& body, const char* name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(name);
  return it == body.end() ? Json(nullptr) : *it;
}

// Moves the member out, leaving a moved-from value in the body; handle_judges_body takes its body
// by value so this costs no copy.
Json take_member_or_null(Json& body, const char* name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(name);
  return it == body.end() ? Json(nullptr) : std::move(*it);
}

// The event's judge listener, or none. With `only_when_requested`, only while judges are on.
std::shared_ptr<JudgeListener> event_judges(const std::string& event_id, bool only_when_requested) {
  WifiRegistry& registry = wifi_registry();
  std::lock_guard lock(registry.lock);
  auto it = registry.advertisements.find(event_id);
  if (it == registry.advertisements.end()) return nullptr;
  // Reply and snapshot pass false, so they still reach a listener whose judges were switched off.
  if (only_when_requested && !it->second.judges_requested) return nullptr;
  return it->second.judges;
}

LocalReply reading_data(const std::string& event_id) {
  WifiRegistry& registry = wifi_registry();
  std::lock_guard lock(registry.lock);
  auto it = registry.advertisements.find(event_id);
  // "wifi" is true only while the event is advertised and judges are requested.
  const bool wifi = it != registry.advertisements.end() && it->second.judges_requested;
  Json tables = Json::array();
  // Tables stay an empty array when there is no snapshot, it is not an object, or its "tables" is
  // not an array.
  if (JudgeSnapshot snapshot = find_judge_snapshot(event_id); snapshot && snapshot->is_object()) {
    auto t = snapshot->find("tables");
    if (t != snapshot->end() && t->is_array()) tables = *t;
  }
  Json judges = Json::array();
  if (wifi && it->second.judges) {
    // The listener's mutex is taken inside the registry lock; other code locking both must keep
    // this order.
    std::lock_guard judges_lock(it->second.judges->mutex);
    judges = judge_device_json(it->second.judges->connections);
  }
  return ok_reply(Json{{"available", true},
                       {"wifi", wifi},
                       {"onlineMode", true},
                       {"tables", std::move(tables)},
                       {"judges", std::move(judges)}});
}

LocalReply drain_inboxes() {
  // Listeners are collected first so take_judge_inbox runs after the registry lock is released.
  std::vector<std::shared_ptr<JudgeListener>> listeners;
  {
    WifiRegistry& registry = wifi_registry();
    std::lock_guard lock(registry.lock);
    for (auto& [id, advertisement] : registry.advertisements) {
      if (advertisement.judges) listeners.push_back(advertisement.judges);
    }
  }
  Json requests = Json::array();
  for (const auto& listener : listeners) {
    for (Json& item : take_judge_inbox(*listener)) requests.push_back(std::move(item));
  }
  return ok_reply(Json{{"requests", std::move(requests)}});
}

Status start_judges(const std::string& event_id, const std::string& event_name) {
  auto started = local_network::start_judges_wifi(event_id, event_name);
  if (started) return {};
  const local_network::StartFailure& f = started.error();
  // The wording depends on whether the failure came from the listener itself.
  return fail((f.listener ? "Could not start Tournament Wi-Fi: " : "Varnock could not start Tournament Wi-Fi: ") +
              f.text);
}

LocalReply run_command(const Json& body, const std::string& event_id, const std::string& event_name) {
  const std::string command = required_string_field(body, "command", 16);
  const std::string connection_id = required_string_field(body, "connectionId", 64);
  if (command == "wifiStop") {
    local_network::stop_event_wifi(event_id);
    return reading_data(event_id);
  }
  if (command == "wifiStart") {
    Status started = start_judges(event_id, event_name);
    if (!started) return error_reply_owned(started.error());
    // Also when a later stop switched the judges off first: the reading then tells so.
    return reading_data(event_id);
  }
  // Every command other than wifiStart and wifiStop needs judges to be switched on.
  std::shared_ptr<JudgeListener> judges = event_judges(event_id, /*only_when_requested=*/true);
  if (!judges) return error_reply("Tournament Wi-Fi is not running for this tournament.");
  Status done = run_judge_command(*judges, command, connection_id, tables_of(body));
  if (!done) return error_reply_owned(done.error());
  return reading_data(event_id);
}

void note_session_code(const Json& body, const std::string& event_id) {
  if (!body.is_object()) return;
  auto it = body.find("sessionCode");
  if (it == body.end() || !it->is_string()) return;
  // The code is cut to at most 64 UTF-8 characters before anything is stored.
  std::string code = local_network::cut_utf8_chars(it->get_ref<const std::string&>(), 64);
  WifiRegistry& registry = wifi_registry();
  std::lock_guard lock(registry.lock);
  // The advertised settings change only when the event has settings, but the session code is
  // recorded in the registry either way.
  if (auto settings = local_network::event_settings(registry, event_id)) {
    settings->update([&](AdvertisedSettings::Values& v) {
      v.code = code;
      v.tournament = true;
    });
  }
  registry.session_codes[event_id] = std::move(code);
}

}  // namespace

LocalReply handle_judges_body(Json body) {
  const std::string type = body_type(body);
  const std::string event_id = event_id_of(body);
  // The inbox is checked before the event id, so it needs none.
  if (type == "judges.inbox") return drain_inboxes();
  if (event_id.empty()) return error_reply("Varnock could not tell which tournament this is.");

  if (type == "judges.reply") {
    // With no listener the reply is dropped, yet the page still gets an ok reply.
    if (auto judges = event_judges(event_id, /*only_when_requested=*/false)) {
      send_judge_reply(*judges, required_string_field(body, "connectionId", 64),
                       member_or_null(body, "message"));
    }
    return ok_reply(Json::object());
  }
  if (type == "judges.snapshot") {
    // A missing snapshot member is stored as null.
    store_judge_snapshot(event_id, take_member_or_null(body, "snapshot"));
    if (auto judges = event_judges(event_id, /*only_when_requested=*/false)) send_snapshot_to_judges(*judges);
    return ok_reply(Json::object());
  }

  const std::string event_name =
      local_network::advertised_event_name(required_string_field(body, "eventName", 200));
  note_session_code(body, event_id);
  if (type == "judges.command") return run_command(body, event_id, event_name);
  // Any other type, including an empty one, gets the current reading after the session code is
  // noted.
  return reading_data(event_id);
}

}  // namespace varnock::judge_listener
