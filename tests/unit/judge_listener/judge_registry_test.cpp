/*
 * Tests the judge listener's switch for accepting judges, its inbox and its per-connection
 * helpers, plus the snapshot store shared by the whole process. The JudgeFixture join helpers put
 * devices on a listener. Its inbox() and sent() helpers read what the listener queued for the page
 * and for each device. Some tests take listener->mutex themselves to inspect connections, senders,
 * inbox and approved_devices.
 */
#include "judge_listener/judge_registry.h"

#include <gtest/gtest.h>

#include "judge_fixture.h"
#include "judge_listener/judge_commands.h"

namespace varnock::judge_listener {
namespace {

using testing::JudgeFixture;
using testing::Sent;

class JudgeAcceptance : public JudgeFixture {};

// Switching off queues a disconnect item for each approved judge, in join order, and none for the
// waiting one. It closes all three connections without a farewell message. sent("a2") beforehand
// takes what the table assignment produced, so only the switch-off is checked.
TEST_F(JudgeAcceptance, SwitchingOffDropsEveryJudgeAndKeepsTheMemory) {
  join_approved("a1", "dev-1");
  join("w", "dev-2");
  join_approved("a2", "dev-3");
  ASSERT_TRUE(run_judge_command(*listener, "assign", "a2", {6}).ok());
  sent("a2");

  set_accepting_judges(*listener, false);
  std::vector<Json> items = inbox();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["connectionId"], "a1");
  EXPECT_EQ(items[1]["connectionId"], "a2");
  for (const char* id : {"a1", "w", "a2"}) {
    Sent s = sent(id);
    EXPECT_TRUE(s.closed) << id;
    EXPECT_TRUE(s.messages.empty()) << id;
  }
  {
    std::lock_guard lock(listener->mutex);
    EXPECT_TRUE(listener->connections.empty());
    EXPECT_EQ(listener->senders.size(), 3u);  // each goes when its connection reports its end
  }

  // A second switch-off finds no connections, so it queues nothing and closes nothing.
  set_accepting_judges(*listener, false);
  EXPECT_TRUE(inbox().empty());
  for (const char* id : {"a1", "w", "a2"}) EXPECT_FALSE(sent(id).closed) << id;

  // The ends reported afterwards find no record and queue nothing.
  for (const char* id : {"a1", "w", "a2"}) listener->on_judge_disconnected(id);
  EXPECT_TRUE(inbox().empty());

  // The approval and the tables stay with the device id, not the connection id. A new connection
  // from dev-3 gets judgeState at once, with table 6 back.
  set_accepting_judges(*listener, true);
  Json reply = join("a2-again", "dev-3");
  EXPECT_EQ(reply["type"], "judgeState");
  EXPECT_EQ(record("a2-again")->tables, (TableNumbers{6}));
}

TEST_F(JudgeAcceptance, SwitchingOnTouchesNothingElse) {
  join_approved("a1", "dev-1");
  join("w", "dev-2");
  listener->on_judge_message("a1", Json{{"type", "judgeCall"}}, "key-A");
  set_accepting_judges(*listener, true);
  std::lock_guard lock(listener->mutex);
  EXPECT_EQ(listener->connections.size(), 2u);
  EXPECT_EQ(listener->inbox.size(), 1u);
  EXPECT_EQ(listener->approved_devices.size(), 1u);
}

TEST_F(JudgeAcceptance, InboxDrainsNeverRepeat) {
  EXPECT_TRUE(inbox().empty());
  join_approved("a1", "dev-1");
  listener->on_judge_message("a1", Json{{"type", "judgeA"}}, "key-A");
  listener->on_judge_message("a1", Json{{"type", "judgeB"}}, "key-A");
  std::vector<Json> first = inbox();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["request"]["type"], "judgeA");
  EXPECT_TRUE(inbox().empty());
}

// judge_connection_tables is called with listener->mutex held. A tableless waiting judge and an
// unknown id both give an empty list.
TEST_F(JudgeAcceptance, ConnectionTablesOfUnknownAndTablelessAreEmpty) {
  join("w", "dev-2");
  std::lock_guard lock(listener->mutex);
  EXPECT_TRUE(judge_connection_tables(*listener, "w").empty());
  EXPECT_TRUE(judge_connection_tables(*listener, "nobody").empty());
}

TEST_F(JudgeAcceptance, SendsToEndedOrUnknownConnectionsAreDropped) {
  join_approved("a1", "dev-1");
  // With the receiver closed, a1 counts as ended, so neither send below queues anything.
  outboxes["a1"]->close_receiver();
  std::lock_guard lock(listener->mutex);
  send_to_judge(*listener, "a1", Json{{"x", 1}});
  send_to_judge(*listener, "nobody", Json{{"x", 1}});
  EXPECT_FALSE(outboxes["a1"]->try_take());
}

TEST(JudgeRegistry, SnapshotsAreKeptPerEventAndReplaced) {
  // The store is shared across tests, so each test takes fresh event ids. Storing a null Json
  // still leaves a non-null pointer to a null value.
  const std::string a = testing::unique_event_id("snap");
  const std::string b = testing::unique_event_id("snap");
  EXPECT_EQ(find_judge_snapshot(a), nullptr);
  store_judge_snapshot(a, Json{{"v", 1}});
  JudgeSnapshot held = find_judge_snapshot(a);
  store_judge_snapshot(a, Json{{"v", 2}});
  store_judge_snapshot(b, nullptr);
  EXPECT_EQ((*held)["v"], 1);  // a reader's copy is not changed under it
  EXPECT_EQ((*find_judge_snapshot(a))["v"], 2);
  ASSERT_NE(find_judge_snapshot(b), nullptr);
  EXPECT_TRUE(find_judge_snapshot(b)->is_null());
}

}  // namespace
}  // namespace varnock::judge_listener
