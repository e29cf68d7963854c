// The judge side of one event driven by devices' requests, the organizer's decisions, the engine's
// replies and the tournament snapshot, in any order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"
#include "judge_listener/judge_commands.h"
#include "judge_listener/judge_messages.h"
#include "judge_listener/judge_registry.h"
#include "local_network/device_connection.h"

namespace jl = varnock::judge_listener;
namespace ln = varnock::local_network;
using varnock::Json;

namespace {

const std::string kEvent = "fuzz-judges-event";

Json baseline_snapshot() {
  return Json::parse(R"({"tables":[{"tableNumber":1,"players":["p1","p2"],"sessionId":"s1"},
    {"tableNumber":2,"players":["p3"],"sessionId":"s2"}],
    "players":[{"id":"p1","name":"A"},{"id":"p2","name":"B"},{"id":"p3","name":"C"}]})");
}

Json read_json(FuzzedDataProvider& in) {
  return varnock::parse_json_strict(in.ConsumeRandomLengthString(2048)).value_or(Json(nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The snapshot store is process-wide: every run starts from the same one.
  jl::store_judge_snapshot(kEvent, baseline_snapshot());

  auto listener = jl::new_judge_listener(kEvent, "Spring Open");
  const std::vector<std::string> ids = {"connection-a", "connection-b", "connection-c"};
  const std::vector<std::string> keys = {"aa", "bb"};
  std::vector<std::shared_ptr<ln::OutgoingQueue>> queues;
  for (const auto& id : ids) {
    auto queue = std::make_shared<ln::OutgoingQueue>();
    listener->on_judge_connected(id, queue);
    queues.push_back(queue);
  }
  jl::set_accepting_judges(*listener, true);

  int steps = 0;
  while (in.remaining_bytes() > 0 && ++steps < 64) {
    const std::string& id = ids[in.ConsumeIntegralInRange<std::size_t>(0, ids.size() - 1)];
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: {
        const std::string& key = keys[in.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)];
        Json request = read_json(in);
        auto outcome = listener->on_judge_message(id, request, key);
        if (outcome.kind == ln::JudgeOutcome::Kind::Reply) {
          FUZZ_CHECK(varnock::parse_json_strict(varnock::to_json_text(outcome.reply)).has_value());
        }
        break;
      }
      case 1: {
        jl::TableNumbers tables;
        const auto count = in.ConsumeIntegralInRange<int>(0, 4);
        for (int i = 0; i < count; ++i) tables.push_back(in.ConsumeIntegral<std::int64_t>());
        static const char* const kCommands[] = {"approve", "reject", "revoke", "assign", "bogus", ""};
        (void)jl::run_judge_command(*listener, kCommands[in.ConsumeIntegralInRange<int>(0, 5)], id, tables);
        break;
      }
      case 2:
        jl::send_judge_reply(*listener, id, read_json(in));
        break;
      case 3:
        jl::store_judge_snapshot(kEvent, read_json(in));
        jl::send_snapshot_to_judges(*listener);
        break;
      case 4:
        (void)jl::take_judge_inbox(*listener);
        break;
      case 5:
        jl::set_accepting_judges(*listener, in.ConsumeBool());
        break;
      case 6:
        listener->on_judge_disconnected(id);
        break;
    }
  }
  {
    std::lock_guard lock(listener->mutex);
    (void)jl::judge_device_json(listener->connections);
  }
  for (const auto& queue : queues) {
    while (auto item = queue->try_take()) {
      if (item->kind == ln::JudgeOutgoing::Kind::Message) {
        FUZZ_CHECK(varnock::parse_json_strict(item->text).has_value());
      }
    }
  }
  for (const auto& id : ids) listener->on_judge_disconnected(id);
  return 0;
}
