#pragma once
// The Tournament Wi-Fi services the shell's routes and exit event use.
#include <optional>
#include <string_view>

#include "base/json.h"

#include "services/local_reply.h"

namespace varnock::local_network {

// Stops every advertisement of the process-wide registry; reports nothing.
void stop_all_wifi();
// The "wifi" route: body bytes (at most 4,096), read here; every outcome is a reply.
LocalReply handle_wifi_request(std::string_view body);
// The "judges" route: body bytes (at most 1 MiB), read here; every outcome is a reply.
LocalReply handle_judges_request(std::string_view body);
// The same for a body the caller has already read strictly (none: it was not one JSON text).
LocalReply handle_wifi_value(std::optional<Json> body);
LocalReply handle_judges_value(std::optional<Json> body);

}  // namespace varnock::local_network
