#include "local_network/wifi_service.h"

namespace varnock::local_network {

// Least bodies until the Tournament Wi-Fi lands.
void stop_all_wifi() {}

LocalReply handle_wifi_request(std::string_view body) {
  if (!parse_json_strict(body)) return error_reply("The Wi-Fi request could not be read.");
  return error_reply("Tournament Wi-Fi is not available.");
}

LocalReply handle_judges_request(std::string_view body) {
  if (!parse_json_strict(body)) return error_reply("The Judge listener request could not be read.");
  return error_reply("The Judge listener is not available.");
}

}  // namespace varnock::local_network
