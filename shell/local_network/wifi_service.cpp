#include "local_network/wifi_service.h"

#include "judge_listener/judge_registry.h"
#include "judge_listener/judges_route.h"
#include "local_network/wifi_registry.h"

namespace varnock::local_network {
namespace {

LocalReply wifi_off() { return ok_reply(Json{{"wifi", false}}); }
LocalReply wifi_on() { return ok_reply(Json{{"status", "Accepting Zabrio players"}, {"wifi", true}}); }

LocalReply start_wifi(const Json& body, const std::string& event_id) {
  const std::string name = advertised_event_name(wifi_string_field(body, "eventName", 200));
  const bool tournament = body.is_object() && body.contains("kind") && body["kind"].is_string() &&
                          body["kind"].get_ref<const std::string&>() == "tournament";
  const std::string code = wifi_string_field(body, "code", 64);
  if (code.empty()) return error_reply("There is no code to broadcast.");
  const AdvertisedSettings::Values values{name, code, tournament};

  auto& registry = wifi_registry();
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    auto it = registry.advertisements.find(event_id);
    if (it != registry.advertisements.end() && it->second.judges_requested) {
      it->second.settings->replace(values);
      it->second.wifi_requested = true;
      advance_wifi_generation(registry, event_id);
      return wifi_on();
    }
    remove_advertisement(registry, event_id);
    generation = wifi_generation(registry, event_id);
  }

  auto settings = std::make_shared<AdvertisedSettings>(values);
  auto judges = judge_listener::new_judge_listener(event_id, name);
  auto listener = start_wifi_listener(settings, judges);
  if (!listener) return error_reply_owned("Could not broadcast: " + listener.error());
  auto registration = advertise_lan_service(name, std::string(kServiceType), listener->port, kRegisterWait);
  if (!registration) {
    listener->request_stop();
    return error_reply_owned(registration.error());
  }

  Advertisement made;
  made.registration = std::move(*registration);
  made.listener = *listener;
  made.settings = std::move(settings);
  made.judges = std::move(judges);
  made.wifi_requested = true;
  {
    std::unique_lock<std::mutex> hold(registry.lock);
    if (wifi_generation(registry, event_id) == generation) {
      auto it = registry.advertisements.find(event_id);
      if (it == registry.advertisements.end()) {
        registry.advertisements.emplace(event_id, std::move(made));
        return wifi_on();
      }
      // The judges route put one up meanwhile: replacing it would silently drop the judges it
      // reported as on, so this start joins it instead and gives up what it made.
      it->second.settings->replace(values);
      it->second.wifi_requested = true;
      advance_wifi_generation(registry, event_id);
      hold.unlock();
      return wifi_on();  // `made` is withdrawn and stopped on the way out, outside the lock
    }
  }
  // Overtaken by a later stop, stopAll or start of this event: what this start made goes.
  return wifi_off();
}

LocalReply stop_wifi(const std::string& event_id) {
  auto& registry = wifi_registry();
  std::lock_guard<std::mutex> hold(registry.lock);
  auto it = registry.advertisements.find(event_id);
  if (it != registry.advertisements.end() && it->second.judges_requested) {
    it->second.wifi_requested = false;
    advance_wifi_generation(registry, event_id);
  } else {
    remove_advertisement(registry, event_id);
  }
  return wifi_off();
}

}  // namespace

LocalReply handle_wifi_request(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return error_reply("The Wi-Fi request could not be read.");
  const std::string command = wifi_string_field(*parsed, "command", 16);
  const std::string event_id = wifi_string_field(*parsed, "eventId", 128);
  if (command == "stopAll") {
    stop_all_wifi();
    return wifi_off();
  }
  if (command == "start") return start_wifi(*parsed, event_id);
  if (command == "stop") return stop_wifi(event_id);
  return error_reply("Unknown Wi-Fi command.");
}

LocalReply handle_judges_request(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return error_reply(judge_listener::kJudgesUnreadable);
  return judge_listener::handle_judges_body(*parsed);
}

}  // namespace varnock::local_network
