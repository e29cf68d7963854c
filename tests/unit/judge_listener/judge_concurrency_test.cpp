// Connection threads, the organizer's commands, snapshots and the page's drain working on one
// listener at once: every request reaches the page exactly once and every approved end is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "judge_fixture.h"
#include "judge_listener/judge_commands.h"

namespace varnock::judge_listener {
namespace {

TEST(JudgeListenerConcurrency, RequestsAndEndsReachThePageOnce) {
  auto listener = new_judge_listener(testing::unique_event_id("threads"), "Threads");
  set_accepting_judges(*listener, true);
  store_judge_snapshot(listener->event_id, Json{{"players", Json::array()}, {"scoreTables", Json::array()}});
  constexpr int kDevices = 8;
  constexpr int kRequests = 30;  // 240 in all: below the inbox limit even if the page never drained

  std::atomic<bool> done{false};
  std::vector<Json> drained;
  std::thread page([&] {
    while (!done.load()) {
      for (Json& item : take_judge_inbox(*listener)) drained.push_back(std::move(item));
      send_snapshot_to_judges(*listener);
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      const std::string id = "c" + std::to_string(d);
      auto outbox = std::make_shared<OutgoingQueue>();
      listener->on_judge_connected(id, outbox);
      listener->on_judge_message(id, Json{{"protocolVersion", 9}, {"type", "joinAsJudge"},
                                          {"judgeName", "J"}, {"deviceID", "dev-" + id}},
                                 "key-" + id);
      EXPECT_TRUE(run_judge_command(*listener, "approve", id, {}).ok());
      EXPECT_TRUE(run_judge_command(*listener, "assign", id, {d}).ok());
      for (int r = 0; r < kRequests; ++r) {
        listener->on_judge_message(id, Json{{"type", "judgeCall"}, {"n", r}}, "key-" + id);
        while (outbox->try_take()) {
        }
      }
      outbox->close_receiver();
      listener->on_judge_disconnected(id);
    });
  }
  for (auto& t : devices) t.join();
  done.store(true);
  page.join();
  for (Json& item : take_judge_inbox(*listener)) drained.push_back(std::move(item));

  std::map<std::string, int> requests, ends;
  for (const Json& item : drained) {
    const std::string id = item["connectionId"];
    if (item["request"]["type"] == "judgeDisconnected") {
      ++ends[id];
    } else {
      EXPECT_EQ(item["request"]["n"], requests[id]) << "requests of one device stay in order";
      ++requests[id];
    }
  }
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kDevices));
  for (const auto& [id, count] : requests) {
    EXPECT_EQ(count, kRequests) << id;
    EXPECT_EQ(ends[id], 1) << id;
  }
  std::lock_guard lock(listener->mutex);
  EXPECT_TRUE(listener->connections.empty());
  EXPECT_TRUE(listener->senders.empty());
}

}  // namespace
}  // namespace varnock::judge_listener
