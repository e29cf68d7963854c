/*
 * Reads the "wifi" route's JSON body, runs its command against the registry's start and stop
 * requests and turns each outcome into a reply. The judges route only has its body checked here
 * before being handed on.
 */
#include "local_network/wifi_service.h"

#include "judge_listener/judges_route.h"
#include "local_network/wifi_registry.h"

namespace varnock::local_network {
namespace {

LocalReply wifi_off() { return ok_reply(Json{{"wifi", false}}); }
LocalReply wifi_on() { return ok_reply(Json{{"status", "Accepting Zabrio players"}, {"wifi", true}}); }

// The event name is first cut to 200 characters, then to the advertised 48 and trimmed; tournament
// holds only when "kind" is exactly the string "tournament".
LocalReply start_wifi(const Json& body, const std::string& event_id) {
  const std::string name = advertised_event_name(wifi_string_field(body, "eventName", 200));
  const bool tournament = body.is_object() && body.contains("kind") && body["kind"].is_string() &&
                          body["kind"].get_ref<const std::string&>() == "tournament";
  const std::string code = wifi_string_field(body, "code", 64);
  // A missing or empty code is refused before the registry is touched.
  if (code.empty()) return error_reply("There is no code to broadcast.");
  auto started = start_players_wifi(event_id, AdvertisedSettings::Values{name, code, tournament});
  if (!started) {
    const StartFailure& f = started.error();
    // Listener failures get a prefix; DNS-SD failure texts are shown as they are.
    return error_reply_owned(f.listener ? "Could not broadcast: " + f.text : f.text);
  }
  // False means a later request switched the players' side off first, so the reply reports Wi-Fi
  // off.
  return *started ? wifi_on() : wifi_off();
}

}  // namespace

LocalReply handle_wifi_request(std::string_view body) { return handle_wifi_value(parse_json_strict(body)); }

LocalReply handle_wifi_value(std::optional<Json> parsed) {
  if (!parsed) return error_reply("The Wi-Fi request could not be read.");
  // The command is cut to 16 characters; anything other than the three known ones gets the error
  // reply.
  const std::string command = wifi_string_field(*parsed, "command", 16);
  const std::string event_id = wifi_string_field(*parsed, "eventId", 128);
  // stopAll ignores eventId.
  if (command == "stopAll") {
    stop_all_wifi();
    return wifi_off();
  }
  if (command == "start") return start_wifi(*parsed, event_id);
  if (command == "stop") {
    stop_players_wifi(event_id);
    return wifi_off();
  }
  return error_reply("Unknown Wi-Fi command.");
}

LocalReply handle_judges_request(std::string_view body) { return handle_judges_value(parse_json_strict(body)); }

LocalReply handle_judges_value(std::optional<Json> parsed) {
  if (!parsed) return error_reply(judge_listener::kJudgesUnreadable);
  return judge_listener::handle_judges_body(std::move(*parsed));
}

}  // namespace varnock::local_network
