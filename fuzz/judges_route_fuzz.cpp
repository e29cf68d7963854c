// The page's "judges" route bodies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "judge_listener/judge_registry.h"
#include "judge_listener/judges_route.h"

namespace jl = varnock::judge_listener;
using varnock::Json;

namespace {
const std::string kEvent = "fuzz-route-event";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = varnock::parse_json_strict(text);
  if (!body) return 0;
  if (body->is_object()) {
    // Starting the Wi-Fi opens a socket and advertises it; the fuzzer stays off the network.
    auto command = body->find("command");
    // The route trims the command, so any text holding the word counts.
    if (command != body->end() && command->is_string() &&
        command->get<std::string>().find("wifiStart") != std::string::npos) {
      return 0;
    }
    // One event id keeps the process-wide stores bounded; each run starts from the same snapshot.
    for (const char* name : {"eventId", "sourceEventId"}) {
      auto event = body->find(name);
      if (event != body->end() && event->is_string()) *event = kEvent;
    }
  }
  jl::store_judge_snapshot(kEvent, Json::object());
  varnock::LocalReply reply = jl::handle_judges_body(*body);
  FUZZ_CHECK(reply.is_object() && reply.contains("ok"));
  return 0;
}
