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

using local_network::Advertisement;
using local_network::AdvertisedSettings;
using local_network::WifiRegistry;
using local_network::wifi_registry;

std::string body_type(const Json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("type");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string event_id_of(const Json& body) {
  std::string id = required_string_field(body, "eventId", 128);
  if (id.empty()) id = required_string_field(body, "sourceEventId", 128);
  return id;
}

TableNumbers tables_of(const Json& body) {
  TableNumbers tables;
  if (!body.is_object()) return tables;
  auto it = body.find("tables");
  if (it == body.end() || !it->is_array()) return tables;
  for (const Json& t : *it) {
    if (t.is_number_unsigned()) {
      auto u = t.get<std::uint64_t>();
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

// The event's judge listener, or none. With `only_when_requested`, only while judges are on.
std::shared_ptr<JudgeListener> event_judges(const std::string& event_id, bool only_when_requested) {
  WifiRegistry& registry = wifi_registry();
  std::lock_guard lock(registry.lock);
  auto it = registry.advertisements.find(event_id);
  if (it == registry.advertisements.end()) return nullptr;
  if (only_when_requested && !it->second.judges_requested) return nullptr;
  return it->second.judges;
}

LocalReply reading_data(const std::string& event_id) {
  WifiRegistry& registry = wifi_registry();
  std::lock_guard lock(registry.lock);
  auto it = registry.advertisements.find(event_id);
  const bool wifi = it != registry.advertisements.end() && it->second.judges_requested;
  Json tables = Json::array();
  if (JudgeSnapshot snapshot = find_judge_snapshot(event_id); snapshot && snapshot->is_object()) {
    auto t = snapshot->find("tables");
    if (t != snapshot->end() && t->is_array()) tables = *t;
  }
  Json judges = Json::array();
  if (wifi && it->second.judges) {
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
  WifiRegistry& registry = wifi_registry();
  std::string code;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(registry.lock);
    if (auto c = registry.session_codes.find(event_id); c != registry.session_codes.end()) code = c->second;
    auto it = registry.advertisements.find(event_id);
    if (it != registry.advertisements.end()) {
      it->second.judges_requested = true;
      if (it->second.judges) set_accepting_judges(*it->second.judges, true);
      return {};
    }
    // The entry must exist for a stopAll meanwhile to advance it.
    registry.generations.try_emplace(event_id, 0);
    generation = local_network::wifi_generation(registry, event_id);
  }

  auto settings = std::make_shared<AdvertisedSettings>(AdvertisedSettings::Values{event_name, code, true});
  auto judges = new_judge_listener(event_id, event_name);
  set_accepting_judges(*judges, true);
  auto listener = local_network::start_wifi_listener(settings, judges);
  if (!listener) return fail("Could not start Tournament Wi-Fi: " + listener.error());
  auto registration = local_network::advertise_lan_service(
      event_name, std::string(local_network::kServiceType), listener->port, local_network::kRegisterWait);
  if (!registration) {
    listener->request_stop();
    return fail("Varnock could not start Tournament Wi-Fi: " + registration.error());
  }

  Advertisement made;
  made.registration = std::move(*registration);
  made.listener = *listener;
  made.settings = std::move(settings);
  made.judges = std::move(judges);
  made.judges_requested = true;
  {
    std::lock_guard lock(registry.lock);
    // A stop, stopAll or another start of this event while the registration was awaited moved
    // the generation: inserting now would bring judges back for an event (or account) that was
    // switched off meanwhile.
    if (local_network::wifi_generation(registry, event_id) == generation) {
      auto it = registry.advertisements.find(event_id);
      if (it == registry.advertisements.end()) {
        registry.advertisements.emplace(event_id, std::move(made));
        local_network::advance_wifi_generation(registry, event_id);
        return {};
      }
      it->second.judges_requested = true;
      if (it->second.judges) set_accepting_judges(*it->second.judges, true);
    }
  }
  // `made` goes here, outside the lock: its listener stops and its registration is withdrawn.
  return {};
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
    // Also when a stop overtook the start: the reading then tells the judges are off.
    return reading_data(event_id);
  }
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
  std::string code = local_network::cut_utf8_chars(it->get_ref<const std::string&>(), 64);
  WifiRegistry& registry = wifi_registry();
  std::lock_guard lock(registry.lock);
  if (auto adv = registry.advertisements.find(event_id);
      adv != registry.advertisements.end() && adv->second.settings) {
    adv->second.settings->update([&](AdvertisedSettings::Values& v) {
      v.code = code;
      v.tournament = true;
    });
  }
  registry.session_codes[event_id] = std::move(code);
}

}  // namespace

LocalReply handle_judges_body(const Json& body) {
  const std::string type = body_type(body);
  const std::string event_id = event_id_of(body);
  if (type == "judges.inbox") return drain_inboxes();
  if (event_id.empty()) return error_reply("Varnock could not tell which tournament this is.");

  if (type == "judges.reply") {
    if (auto judges = event_judges(event_id, /*only_when_requested=*/false)) {
      send_judge_reply(*judges, required_string_field(body, "connectionId", 64),
                       member_or_null(body, "message"));
    }
    return ok_reply(Json::object());
  }
  if (type == "judges.snapshot") {
    store_judge_snapshot(event_id, member_or_null(body, "snapshot"));
    if (auto judges = event_judges(event_id, /*only_when_requested=*/false)) send_snapshot_to_judges(*judges);
    return ok_reply(Json::object());
  }

  const std::string event_name =
      local_network::advertised_event_name(required_string_field(body, "eventName", 200));
  note_session_code(body, event_id);
  if (type == "judges.command") return run_command(body, event_id, event_name);
  return reading_data(event_id);
}

}  // namespace varnock::judge_listener
