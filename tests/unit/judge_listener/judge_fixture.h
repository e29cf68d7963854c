#pragma once
// A judge listener with in-memory connection channels: what the devices would be sent is read back
// from each channel.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "judge_listener/judge_commands.h"
#include "judge_listener/judge_registry.h"

namespace varnock::judge_listener::testing {

inline std::string unique_event_id(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(++counter);
}

struct Sent {
  std::vector<Json> messages;
  std::vector<std::string> texts;  // each message as the connection seals it
  bool closed = false;             // a close signal was queued
};

class JudgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    event_id = unique_event_id("event");
    listener = new_judge_listener(event_id, "Spring Open");
    set_accepting_judges(*listener, true);
  }

  JudgeSender connect(const std::string& connection_id) {
    auto outbox = std::make_shared<OutgoingQueue>();
    outboxes[connection_id] = outbox;
    listener->on_judge_connected(connection_id, outbox);
    return outbox;
  }

  static Json join_request(const std::string& device_id, const std::string& name = "Aiko") {
    return Json{{"protocolVersion", 9}, {"type", "joinAsJudge"}, {"requestID", "j-" + device_id},
                {"judgeName", name},    {"deviceID", device_id}, {"deviceName", "Tablet"},
                {"platform", "iOS"},    {"appVersion", "3.1"}};
  }

  // Connects (when new) and joins; answers the join's reply.
  Json join(const std::string& connection_id, const std::string& device_id,
            const std::string& key = "key-A", const std::string& name = "Aiko") {
    if (!outboxes.count(connection_id)) connect(connection_id);
    JudgeOutcome out = listener->on_judge_message(connection_id, join_request(device_id, name), key);
    EXPECT_EQ(out.kind, JudgeOutcome::Kind::Reply);
    return out.reply;
  }

  // Joins and has the organizer approve; the device's messages so far are consumed.
  void join_approved(const std::string& connection_id, const std::string& device_id,
                     const std::string& key = "key-A") {
    join(connection_id, device_id, key);
    ASSERT_TRUE(run_judge_command(*listener, "approve", connection_id, {}).ok());
    sent(connection_id);
  }

  // What was queued for the connection since the last call.
  Sent sent(const std::string& connection_id) {
    Sent result;
    auto it = outboxes.find(connection_id);
    if (it == outboxes.end()) return result;
    while (auto item = it->second->try_take()) {
      if (item->kind == JudgeOutgoing::Kind::Close) {
        result.closed = true;
      } else {
        result.texts.push_back(item->text);
        result.messages.push_back(parse_json_strict(item->text).value_or(Json("unreadable text")));
      }
    }
    return result;
  }

  std::vector<Json> inbox() { return take_judge_inbox(*listener); }

  JudgeConnection* record(const std::string& connection_id) {
    std::lock_guard lock(listener->mutex);
    return find_judge_connection(*listener, connection_id);
  }

  std::string event_id;
  std::shared_ptr<JudgeListener> listener;
  std::map<std::string, std::shared_ptr<OutgoingQueue>> outboxes;
};

}  // namespace varnock::judge_listener::testing
