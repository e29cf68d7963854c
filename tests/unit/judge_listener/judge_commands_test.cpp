/*
 * Tests for the Judge command handlers, run against the listener that JudgeFixture sets up. join
 * and join_approved add waiting or approved connections. sent(id) hands back what a connection was
 * sent and clears it, and inbox() does the same for queued items, so tests call them once up front
 * to start from nothing. Because each call drains, the loops below can expect exactly one message
 * per pass. State checks read the listener's connections, approved_devices and device_tables under
 * its mutex.
 */
#include "judge_listener/judge_commands.h"

#include <gtest/gtest.h>

#include "judge_fixture.h"
#include "judge_listener/judge_messages.h"

namespace varnock::judge_listener {
namespace {

using testing::JudgeFixture;
using testing::Sent;

// Adds nothing to JudgeFixture; it only names the test suite.
class JudgeCommands : public JudgeFixture {};

TEST_F(JudgeCommands, UnknownConnectionAndUnknownCommand) {
  join("c1", "dev-1");
  struct Case {
    const char* command;
    const char* connection;
    const char* error;
  };
  // The connection is looked up before the command name, so dance on a gone connection reports the
  // connection. Command names are matched case-sensitively, so Approve is unknown.
  const Case cases[] = {
      {"approve", "gone", "That Judge is no longer connected."},
      {"dance", "gone", "That Judge is no longer connected."},
      {"dance", "c1", "Varnock does not know the Judge command dance."},
      {"Approve", "c1", "Varnock does not know the Judge command Approve."},
  };
  for (const Case& c : cases) {
    Status s = run_judge_command(*listener, c.command, c.connection, {});
    ASSERT_FALSE(s.ok()) << c.command;
    EXPECT_EQ(s.error(), c.error);
  }
  // A refused command sends nothing to the Judge.
  EXPECT_TRUE(sent("c1").messages.empty());
}

TEST_F(JudgeCommands, ApproveSendsStateAndRemembersTheDevice) {
  join("c1", "dev-1");
  sent("c1");
  // Tables assigned while the Judge is still waiting are stored but not announced.
  ASSERT_TRUE(run_judge_command(*listener, "assign", "c1", {4}).ok());
  EXPECT_TRUE(sent("c1").messages.empty());  // not approved yet: nothing sent
  ASSERT_TRUE(run_judge_command(*listener, "approve", "c1", {}).ok());
  Sent s = sent("c1");
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0]["type"], "judgeState");
  EXPECT_EQ(s.messages[0]["message"], "Varnock approved this Judge. Penalty controls are now active.");
  EXPECT_FALSE(s.messages[0].contains("requestID"));
  std::lock_guard lock(listener->mutex);
  // Approval records the device's key (key-A, the one join gives when no key is passed) and keeps
  // the tables assigned before it.
  EXPECT_EQ(listener->approved_devices.at("dev-1"), "key-A");
  EXPECT_EQ(listener->device_tables.at("dev-1").tables, (TableNumbers{4}));
}

TEST_F(JudgeCommands, ApprovingANewKeyForAnIdReplacesThatIdsRecord) {
  // The id's first device was approved; the same id comes back with a new key (a reinstalled app)
  // beside a third claimant still waiting.
  join_approved("old", "dev-1", "key-A");
  join("new", "dev-1", "key-B");
  join("third", "dev-1", "key-C");
  join("other", "dev-2", "key-D");
  inbox();
  // Approving new removes every other record for dev-1, both the approved old one and the waiting
  // third. It leaves dev-2 alone and makes key-B the id's key in both maps.
  ASSERT_TRUE(run_judge_command(*listener, "approve", "new", {}).ok());
  {
    std::lock_guard lock(listener->mutex);
    std::vector<std::string> records;
    for (const JudgeConnection& c : listener->connections) records.push_back(c.connection_id);
    EXPECT_EQ(records, (std::vector<std::string>{"new", "other"}));
    EXPECT_EQ(listener->approved_devices.at("dev-1"), "key-B");
    EXPECT_EQ(listener->device_tables.at("dev-1").device_key, "key-B");
  }
  std::vector<Json> items = inbox();
  ASSERT_EQ(items.size(), 1u) << "only the approved record that went leaves a disconnect item";
  EXPECT_EQ(items[0]["connectionId"], "old");
  EXPECT_EQ(items[0]["request"]["type"], "judgeDisconnected");
  EXPECT_FALSE(sent("old").closed) << "its connection stays open, as after a newer join";
  // The old key is now a newcomer for the id, and its requests are refused.
  EXPECT_EQ(listener->on_judge_message("old", Json{{"type", "judgeCall"}}, "key-A").reply["type"],
            "judgeRequestRejected");
  // A rejoin with the replaced key waits for approval again, while a join with key-B is let
  // straight in.
  EXPECT_EQ(join("old", "dev-1", "key-A")["type"], "judgeAwaitingApproval");
  EXPECT_EQ(join("new2", "dev-1", "key-B")["type"], "judgeState");
}

TEST_F(JudgeCommands, AssignSortsAndTellsApprovedJudges) {
  join_approved("c1", "dev-1");
  struct Case {
    TableNumbers given;
    TableNumbers stored;
    const char* text;
  };
  // Given tables are sorted with duplicates dropped ({5, 2, 5} stores {2, 5}), negatives are kept,
  // and an empty list means every table. Each assign to an approved Judge sends exactly one
  // message.
  const Case cases[] = {
      {{5, 2, 5}, {2, 5}, "Assigned tables: 2, 5."},
      {{-1, 12}, {-1, 12}, "Assigned tables: -1, 12."},
      {{}, {}, "No table packet assigned. This Judge can access all tables."},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run_judge_command(*listener, "assign", "c1", c.given).ok());
    Sent s = sent("c1");
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0]["message"], c.text);
    EXPECT_EQ(record("c1")->tables, c.stored);
  }
}

TEST_F(JudgeCommands, RejectAndRevokeTurnTheDeviceAway) {
  // reject and revoke are run through the same steps and must act alike on an approved and a
  // waiting device.
  for (const char* command : {"reject", "revoke"}) {
    SCOPED_TRACE(command);
    const std::string approved = std::string(command) + "-approved";
    const std::string waiting = std::string(command) + "-waiting";
    join_approved(approved, approved);
    ASSERT_TRUE(run_judge_command(*listener, "assign", approved, {3}).ok());
    sent(approved);
    join(waiting, waiting);
    sent(waiting);

    for (const std::string& id : {approved, waiting}) {
      ASSERT_TRUE(run_judge_command(*listener, command, id, {}).ok());
      Sent s = sent(id);
      ASSERT_EQ(s.messages.size(), 1u);
      // Both devices get the same full judgeRejected body, with empty players and scoreTables, and
      // their connection is then closed and its record dropped.
      EXPECT_EQ(s.messages[0], parse_json_strict(
                                   R"({"accepted":false,"authorized":false,"message":"Varnock rejected this Judge connection.","players":[],"protocolVersion":9,"scoreTables":[],"type":"judgeRejected"})")
                                   .value());
      EXPECT_TRUE(s.closed);
      EXPECT_EQ(record(id), nullptr);
    }
    std::vector<Json> items = inbox();
    ASSERT_EQ(items.size(), 1u);  // only the approved one leaves an item
    EXPECT_EQ(items[0]["connectionId"], approved);

    // Not approved again on its return, and its tables are forgotten.
    listener->on_judge_disconnected(approved);
    // The approved device had tables {3} before it was turned away; the new connection comes with
    // the same device id.
    EXPECT_EQ(join(approved + "-2", approved)["type"], "judgeAwaitingApproval");
    EXPECT_TRUE(record(approved + "-2")->tables.empty());
  }
}

TEST_F(JudgeCommands, FillStateReplyBecomesTheJudgesState) {
  join_approved("c1", "dev-1");
  ASSERT_TRUE(run_judge_command(*listener, "assign", "c1", {2}).ok());
  sent("c1");
  struct Case {
    const char* label;
    Json message;
    Json expect_request_id;  // null: the message goes as it came
    Json expect_text;
  };
  // Only a boolean fillState true turns the reply into judgeState. requestID and message are
  // carried over only when they are strings: a numeric requestID is dropped and a numeric message
  // becomes empty text. Other fields such as extra are left out. A string "true", a plain message
  // and a non-object go out unchanged.
  const Case cases[] = {
      {"fillState true", Json{{"fillState", true}, {"requestID", "r1"}, {"message", "Done"}, {"extra", 1}},
       "r1", "Done"},
      {"fillState true without texts", Json{{"fillState", true}, {"requestID", 4}, {"message", 5}},
       Json(), ""},
      {"fillState as text", Json{{"fillState", "true"}, {"requestID", "r2"}}, Json(), Json()},
      {"plain message", Json{{"type", "judgeAck"}, {"requestID", "r3"}}, Json(), Json()},
      {"not an object", Json::array({1, 2}), Json(), Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    send_judge_reply(*listener, "c1", c.message);
    Sent s = sent("c1");
    ASSERT_EQ(s.messages.size(), 1u);
    const Json& got = s.messages[0];
    // The cases that go out unchanged are picked by expect_text being null, not by
    // expect_request_id.
    if (c.expect_text.is_null()) {
      EXPECT_EQ(got, c.message);
      continue;
    }
    EXPECT_EQ(got["type"], "judgeState");
    EXPECT_EQ(got["message"], c.expect_text);
    EXPECT_FALSE(got.contains("extra"));
    EXPECT_FALSE(got.contains("fillState"));
    if (c.expect_request_id.is_null()) {
      EXPECT_FALSE(got.contains("requestID"));
    } else {
      EXPECT_EQ(got["requestID"], c.expect_request_id);
    }
  }
  send_judge_reply(*listener, "gone", Json{{"fillState", true}});  // dropped without a trace
}

TEST_F(JudgeCommands, SnapshotGoesToApprovedJudgesOnly) {
  join_approved("a", "dev-1");
  join("w", "dev-2");
  sent("w");
  // The snapshot is stored under the fixture's event before it is sent. The waiting Judge w gets
  // nothing, while the approved one gets the tournament fields with the update text.
  store_judge_snapshot(event_id, Json{{"tournamentName", "Final"}});
  send_snapshot_to_judges(*listener);
  Sent approved = sent("a");
  ASSERT_EQ(approved.messages.size(), 1u);
  EXPECT_EQ(approved.messages[0]["message"], "Varnock updated the tournament.");
  EXPECT_EQ(approved.messages[0]["tournamentName"], "Final");
  EXPECT_TRUE(sent("w").messages.empty());
}

// Judges that share tables, judges with none and judges with tables the snapshot lacks each get
// exactly the bytes of their own message.
TEST_F(JudgeCommands, SnapshotBytesAreEachJudgesOwnMessage) {
  const std::vector<std::pair<std::string, TableNumbers>> judges = {
      {"a", {2}}, {"b", {}}, {"c", {1, 2}}, {"d", {2}}, {"e", {7}}, {"f", {}}};
  for (const auto& [id, tables] : judges) {
    join_approved(id, "dev-" + id);
    ASSERT_TRUE(run_judge_command(*listener, "assign", id, tables).ok());
    sent(id);
  }
  // The snapshot repeats player p2 and has two entries for table 2, one under the active session
  // S1 and one under S0; no entry has table 7.
  store_judge_snapshot(event_id, Json::parse(R"({
    "tournamentName": "Final", "activeSessionKey": "S1", "competitionPhase": "main",
    "players": [{"playerID": "p1", "name": "Ayşe"}, {"playerID": "p2"}, {"playerID": "p3"}, {"playerID": "p2"}],
    "scoreTables": [
      {"tableNumber": 1, "sessionKey": "S1", "players": [{"playerID": "p1"}]},
      {"tableNumber": 2, "sessionKey": "S1", "players": [{"playerID": "p2"}, {"playerID": "p3"}]},
      {"tableNumber": 2, "sessionKey": "S0", "players": [{"playerID": "p1"}]}
    ]})"));
  send_snapshot_to_judges(*listener);
  for (const auto& [id, tables] : judges) {
    SCOPED_TRACE(id);
    Sent got = sent(id);
    ASSERT_EQ(got.texts.size(), 1u);
    std::lock_guard lock(listener->mutex);
    // Each Judge's text is compared with judge_state_message built for that Judge's own tables
    // with no request id, called here while the lock is held.
    EXPECT_EQ(got.texts[0],
              to_json_text(judge_state_message(*listener, std::nullopt, tables, "Varnock updated the tournament.")));
  }
}

}  // namespace
}  // namespace varnock::judge_listener
