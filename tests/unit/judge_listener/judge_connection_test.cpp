/*
 * Tests how the judge listener handles one connection at a time, using JudgeFixture's in-memory
 * queues as the devices. It covers how string fields are trimmed and cut, and how a join is
 * refused, waits or reconnects according to the protocol version, whether judges are being
 * accepted, the device id and the connection key. It also covers which request types reach the
 * inbox and the exact shape and text of each item. Finally it checks that a full inbox drops
 * requests while logging only a few lines, and that only an approved judge's disconnect is queued.
 */
#include "judge_listener/judge_connection.h"

#include <gtest/gtest.h>

#include "judge_fixture.h"
#include "judge_listener/judge_commands.h"
#include "judge_listener/judge_limits.h"

#include <chrono>
#include <regex>

namespace varnock::judge_listener {
namespace {

using testing::JudgeFixture;
using testing::Sent;

// Both helpers trim the value first and then cut it to the limit counted in characters, not bytes.
// A value that is not a string, or that trims to nothing, gives nullopt from the optional form and
// "" from the required form.
TEST(JudgeStringFields, TrimThenCutByCharacters) {
  struct Case {
    const char* label;
    Json value;
    std::size_t limit;
    std::optional<std::string> optional;
    std::string required;
  };
  // 290 letters plus the ten-character suffix make 300 characters, so a limit of 254 keeps the
  // first 254 of them.
  const std::string e_mail_300 = std::string(290, 'a') + "@venue.org";
  const Case cases[] = {
      {"spaces only", "   ", 10, std::nullopt, ""},
      {"a number", 42, 10, std::nullopt, ""},
      {"null", nullptr, 10, std::nullopt, ""},
      {"leading spaces do not count", "   " + std::string(90, 'n'), 80, std::string(80, 'n'),
       std::string(80, 'n')},
      {"300 characters keep 254", e_mail_300, 254, e_mail_300.substr(0, 254), e_mail_300.substr(0, 254)},
      {"ideographic space and no-break space trimmed", "\u3000\u00a0Mei\u2003\n", 10, "Mei", "Mei"},
      {"cut counts characters, not bytes", "\u9ebb\u96c0\u5927\u4f1a", 2, "\u9ebb\u96c0",
       "\u9ebb\u96c0"},
      {"four-byte characters stay whole", "\U0001F004\U0001F004x", 2, "\U0001F004\U0001F004",
       "\U0001F004\U0001F004"},
      {"inner space kept, cut not re-trimmed", "ab  cd", 3, "ab ", "ab "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json body{{"field", c.value}};
    EXPECT_EQ(optional_string_field(body, "field", c.limit), c.optional);
    EXPECT_EQ(required_string_field(body, "field", c.limit), c.required);
  }
  // A body that is not an object has no field to read, so the required form gives "".
  EXPECT_EQ(required_string_field(Json::array({"x"}), "field", 5), "");
  EXPECT_EQ(optional_string_field(Json{{"other", "x"}}, "field", 5), std::nullopt);
}

class JudgeJoin : public JudgeFixture {};

// Every refused join gets the same judgeRejected reply, with the version message even for a blank
// name. Only an integer 9 passes: 9.0, the text "9", 8 and a missing version all fail.
TEST_F(JudgeJoin, RefusedJoinsChangeNothing) {
  struct Case {
    const char* label;
    Json version;
    std::string name;
  };
  const Case cases[] = {
      {"version 9.0", 9.0, "Aiko"},
      {"version as text", "9", "Aiko"},
      {"version 8", 8, "Aiko"},
      {"no version", nullptr, "Aiko"},
      {"name of spaces", 9, "    "},
  };
  connect("c1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json request = join_request("dev-1", c.name);
    if (c.version.is_null()) {
      request.erase("protocolVersion");
    } else {
      request["protocolVersion"] = c.version;
    }
    // Every case runs on the same connection, c1, so a refusal that left a record behind would
    // show in the check after the loop.
    JudgeOutcome out = listener->on_judge_message("c1", request, "key-A");
    ASSERT_EQ(out.kind, JudgeOutcome::Kind::Reply);
    EXPECT_EQ(out.reply, parse_json_strict(
                             R"({"accepted":false,"authorized":false,"message":"This version of Mirrel cannot join the active Varnock tournament.","players":[],"protocolVersion":9,"requestID":"j-dev-1","scoreTables":[],"type":"judgeRejected"})")
                             .value());
  }
  // No refusal left a record for c1.
  EXPECT_EQ(record("c1"), nullptr);
}

// Joining while acceptance is off is refused with its own message and leaves no record. After
// acceptance is turned back on, the same connection can join but waits for approval.
TEST_F(JudgeJoin, AcceptanceOffThenOnOnTheSameConnection) {
  set_accepting_judges(*listener, false);
  Json refused = join("c1", "dev-1");
  EXPECT_EQ(refused["type"], "judgeRejected");
  EXPECT_EQ(refused["message"], "Varnock is not accepting judges.");
  EXPECT_EQ(record("c1"), nullptr);

  set_accepting_judges(*listener, true);
  Json waiting = join("c1", "dev-1");
  EXPECT_EQ(waiting, parse_json_strict(
                         R"({"accepted":true,"authorized":false,"message":"Connected to Spring Open. Waiting for approval in Varnock.","players":[],"protocolVersion":9,"requestID":"j-dev-1","scoreTables":[],"tournamentID":")" +
                         event_id + R"(","tournamentName":"Spring Open","type":"judgeAwaitingApproval"})")
                         .value());
  ASSERT_NE(record("c1"), nullptr);
  EXPECT_FALSE(record("c1")->approved);
}

// After trimming, the name is cut to 80 characters and the platform to 30. An email that is only
// spaces and a player id sent as a number both become nullopt, and the user id loses its spaces.
TEST_F(JudgeJoin, RecordTakesTheTrimmedAndCutMembers) {
  connect("c1");
  Json request = join_request("  dev-1  ", "  " + std::string(100, 'j'));
  request["ostrelEmail"] = "   ";
  request["ostrelPlayerID"] = 77;
  request["ostrelUserID"] = " u-1 ";
  request["platform"] = std::string(40, 'p');
  listener->on_judge_message("c1", request, "key-A");
  JudgeConnection* c = record("c1");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->device_id, "dev-1");
  EXPECT_EQ(c->judge_name, std::string(80, 'j'));
  EXPECT_EQ(c->ostrel_email, std::nullopt);
  EXPECT_EQ(c->ostrel_player_id, std::nullopt);
  EXPECT_EQ(c->ostrel_user_id, "u-1");
  EXPECT_EQ(c->platform, std::string(30, 'p'));
}

// A second join on the same connection replaces the first record, even with another device id, so
// one connection never holds two records.
TEST_F(JudgeJoin, SecondJoinOnOneConnectionLeavesOneRecord) {
  join("c1", "dev-1", "key-A", "First");
  join("c1", "dev-2", "key-A", "Second");
  std::lock_guard lock(listener->mutex);
  ASSERT_EQ(listener->connections.size(), 1u);
  EXPECT_EQ(listener->connections[0].judge_name, "Second");
  EXPECT_EQ(listener->connections[0].device_id, "dev-2");
}

// A new connection whose join repeats an approved device id with the same key takes over that
// judge. It is approved at once, inherits the assigned tables sorted ({4, 1} becomes {1, 4}) and
// gets a judgeState reply that echoes the join's requestID.
TEST_F(JudgeJoin, KnownDeviceRejoinsApprovedWithItsTables) {
  join_approved("old", "dev-1");
  ASSERT_TRUE(run_judge_command(*listener, "assign", "old", {4, 1}).ok());
  sent("old");

  Json reply = join("new", "dev-1");
  EXPECT_EQ(reply["type"], "judgeState");
  EXPECT_EQ(reply["message"], "Reconnected to Spring Open.");
  EXPECT_EQ(reply["requestID"], "j-dev-1");
  EXPECT_EQ(record("old"), nullptr);
  ASSERT_NE(record("new"), nullptr);
  EXPECT_TRUE(record("new")->approved);
  EXPECT_EQ(record("new")->tables, (TableNumbers{1, 4}));

  // The older connection stays open but is no longer the judge.
  JudgeOutcome stale = listener->on_judge_message(
      "old", Json{{"type", "judgePenalty"}, {"requestID", "p1"}}, "key-A");
  // The old connection no longer has a record, so its request is refused as unapproved.
  ASSERT_EQ(stale.kind, JudgeOutcome::Kind::Reply);
  EXPECT_EQ(stale.reply["type"], "judgeRequestRejected");
  listener->on_judge_disconnected("old");
  // Closing the displaced connection queues no disconnect item, because it is no longer the judge.
  EXPECT_TRUE(inbox().empty());
}

// The device id is the device's own claim: approval must stay with the key that was approved.
TEST_F(JudgeJoin, ApprovedIdWithAnotherKeyWaitsAndDisplacesNobody) {
  // A second key claiming the approved device id only waits, gets no tables and does not displace
  // the owner.
  join_approved("owner", "dev-1", "key-A");
  Json reply = join("intruder", "dev-1", "key-B");
  EXPECT_EQ(reply["type"], "judgeAwaitingApproval");
  ASSERT_NE(record("owner"), nullptr);
  EXPECT_TRUE(record("owner")->approved);
  ASSERT_NE(record("intruder"), nullptr);
  EXPECT_FALSE(record("intruder")->approved);
  EXPECT_TRUE(record("intruder")->tables.empty());

  JudgeOutcome refused =
      listener->on_judge_message("intruder", Json{{"type", "judgeCall"}, {"requestID", "r"}}, "key-B");
  EXPECT_EQ(refused.reply["message"], "Varnock has not approved this Judge.");

  // Turning the intruder away keeps the owner's approval for its next connection.
  ASSERT_TRUE(run_judge_command(*listener, "reject", "intruder", {}).ok());
  listener->on_judge_disconnected("owner");
  EXPECT_EQ(join("owner-again", "dev-1", "key-A")["type"], "judgeState");
}

// Tables are remembered for a device id together with its key, even though c1 was never approved.
// A join with key-B under the same id gets none, and a later join with key-A gets table 3 back.
TEST_F(JudgeJoin, TablesAssignedToAnIdAreNotHandedToAnotherKey) {
  join("c1", "dev-1", "key-A");
  ASSERT_TRUE(run_judge_command(*listener, "assign", "c1", {3}).ok());
  listener->on_judge_disconnected("c1");
  join("c2", "dev-1", "key-B");
  EXPECT_TRUE(record("c2")->tables.empty());
  join("c3", "dev-1", "key-A");
  EXPECT_EQ(record("c3")->tables, (TableNumbers{3}));
}

// An empty id would otherwise be a master key once one id-less judge was approved.
TEST_F(JudgeJoin, EmptyDeviceIdIsNeverRememberedOrMatched) {
  // An approved judge with an empty device id adds nothing to approved_devices or device_tables.
  join_approved("c1", "");
  {
    std::lock_guard lock(listener->mutex);
    EXPECT_TRUE(listener->approved_devices.empty());
    EXPECT_TRUE(listener->device_tables.empty());
  }
  // A second id-less join therefore waits for approval instead of matching c1.
  EXPECT_EQ(join("c2", "", "key-A")["type"], "judgeAwaitingApproval");
  ASSERT_NE(record("c1"), nullptr);  // not displaced by another id-less join
  EXPECT_TRUE(record("c1")->approved);
  // Assigning tables to an id-less connection still succeeds, but nothing is stored under the
  // empty id.
  ASSERT_TRUE(run_judge_command(*listener, "assign", "c2", {9}).ok());
  std::lock_guard lock(listener->mutex);
  EXPECT_TRUE(listener->device_tables.empty());
}

class JudgeRequests : public JudgeFixture {};

// A request is queued only when its type is a string that starts with "judge" in exactly that
// case, and it then gets no reply. Any other type, a missing type or a body that is not an object
// is NotHandled and queues nothing.
TEST_F(JudgeRequests, DispatchByType) {
  join_approved("c1", "dev-1");
  struct Case {
    const char* label;
    Json request;
    JudgeOutcome::Kind kind;
    bool queued;
  };
  const Case cases[] = {
      {"exactly judge", Json{{"type", "judge"}}, JudgeOutcome::Kind::NoReply, true},
      {"judge prefix", Json{{"type", "judgePenaltyRequest"}}, JudgeOutcome::Kind::NoReply, true},
      {"shorter than five", Json{{"type", "judg"}}, JudgeOutcome::Kind::NotHandled, false},
      {"other case of join", Json{{"type", "JoinAsJudge"}}, JudgeOutcome::Kind::NotHandled, false},
      {"other case of judge", Json{{"type", "JudgeCall"}}, JudgeOutcome::Kind::NotHandled, false},
      {"type a number", Json{{"type", 5}}, JudgeOutcome::Kind::NotHandled, false},
      {"no type", Json{{"requestID", "x"}}, JudgeOutcome::Kind::NotHandled, false},
      {"not an object", Json::array({"judge"}), JudgeOutcome::Kind::NotHandled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    JudgeOutcome out = listener->on_judge_message("c1", c.request, "key-A");
    EXPECT_EQ(out.kind, c.kind);
    // inbox() drains the inbox, so each case sees only the item its own request produced.
    std::vector<Json> items = inbox();
    ASSERT_EQ(items.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      EXPECT_EQ(items[0]["request"], c.request);
    }
  }
}

// An inbox item wraps the request unchanged. It adds the event id, the connection id and the
// judge's approval, tables (sorted, so {7, 2} becomes [2, 7]), name and device id.
TEST_F(JudgeRequests, ApprovedRequestBecomesAnInboxItem) {
  join_approved("c1", "dev-1");
  ASSERT_TRUE(run_judge_command(*listener, "assign", "c1", {7, 2}).ok());
  Json request{{"protocolVersion", 9}, {"type", "judgeScoreCorrection"}, {"requestID", "r1"},
               {"extra", {{"nested", true}}}};
  EXPECT_EQ(listener->on_judge_message("c1", request, "key-A").kind, JudgeOutcome::Kind::NoReply);
  std::vector<Json> items = inbox();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (Json{{"eventId", event_id},
                            {"connectionId", "c1"},
                            {"judge", {{"approved", true}, {"tables", {2, 7}}, {"name", "Aiko"},
                                       {"deviceId", "dev-1"}}},
                            {"request", request}}));
}

// A judge that is not approved gets judgeRequestRejected, echoing the requestID trimmed ("  r9  "
// becomes "r9"). A judgeAuthoritativeTimerState message is the one exception: it gets no reply.
TEST_F(JudgeRequests, WaitingDeviceIsRefusedExceptForTimerState) {
  join("c1", "dev-1");
  JudgeOutcome refused =
      listener->on_judge_message("c1", Json{{"type", "judgeCall"}, {"requestID", "  r9  "}}, "key-A");
  ASSERT_EQ(refused.kind, JudgeOutcome::Kind::Reply);
  EXPECT_EQ(refused.reply, parse_json_strict(
                               R"({"accepted":false,"authorized":false,"message":"Varnock has not approved this Judge.","players":[],"protocolVersion":9,"requestID":"r9","scoreTables":[],"type":"judgeRequestRejected"})")
                               .value());
  EXPECT_EQ(listener->on_judge_message("c1", Json{{"type", "judgeAuthoritativeTimerState"}}, "key-A").kind,
            JudgeOutcome::Kind::NoReply);
  // A connection that never joined is refused the same way.
  connect("c2");
  // A connection with no record, whose request carries no requestID, gets an empty requestID in
  // the refusal.
  EXPECT_EQ(listener->on_judge_message("c2", Json{{"type", "judgeCall"}}, "k").reply["requestID"], "");
  // Neither the refused requests nor the timer state were queued.
  EXPECT_TRUE(inbox().empty());
}

// The dropped-request lines of one connection in a log: how many, and the counts they carry.
struct DropLines {
  std::size_t lines = 0;
  std::size_t dropped = 0;
};
// Matches every drop line in the log and skips those naming another connection. For the rest it
// adds one to the line count and adds the number of dropped requests that the line reports.
DropLines drop_lines(const std::string& log, const std::string& connection_id) {
  DropLines d;
  // The pattern expects the limits as the log line writes them and captures the dropped count and
  // the connection id.
  const std::regex line(R"(judges: the inbox of event \S+ is full \(256 requests or 4194304 bytes\); (\d+) request\(s\) from connection (\S+) dropped\n)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    if ((*it)[2] != connection_id) continue;
    ++d.lines;
    d.dropped += std::stoul((*it)[1]);
  }
  return d;
}

// Requests beyond the inbox's count or byte limit are dropped without a reply, and the drop is
// logged at once and then at most once a second. At disconnect the count not yet logged is written
// out and the disconnect item is still queued.
TEST_F(JudgeRequests, FullInboxDropsRequestsWithFewLinesButKeepsDisconnects) {
  struct Case {
    const char* name;
    std::size_t pad;       // bytes of padding in each request
    std::size_t requests;  // sent before the page drains
    std::size_t kept;      // requests the inbox holds
  };
  // With the 256 named in the log line, 260 requests keep 256 and drop 4. By bytes, each item
  // takes about 300,200 bytes, so the 4194304-byte limit keeps 13 of the 20 sends and drops 7.
  const Case cases[] = {
      {"by-count", 0, 260, kJudgeInboxLimit},
      // Each item is the request's text plus about 160 bytes of the item's own members.
      {"by-bytes", 300'000, 20, kJudgeInboxMaxBytes / 300'200},
  };
  for (const Case& c : cases) {
    const std::string id = std::string("c-") + c.name;
    join_approved(id, std::string("dev-") + c.name);
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < c.requests; ++i) {
      JudgeOutcome out = listener->on_judge_message(
          id, Json{{"type", "judgeCall"}, {"n", i}, {"pad", std::string(c.pad, 'p')}}, "key-A");
      EXPECT_EQ(out.kind, JudgeOutcome::Kind::NoReply) << c.name;
    }
    // The elapsed time in whole seconds bounds how many more lines the once-a-second limit allows
    // after the first one.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const DropLines during = drop_lines(::testing::internal::GetCapturedStderr(), id);
    const std::size_t dropped = c.requests - c.kept;
    EXPECT_GE(during.lines, 1u) << c.name << ": the first drop is written at once";
    EXPECT_LE(during.lines, 1u + static_cast<std::size_t>(seconds.count())) << c.name << ": at most one a second";
    {
      std::lock_guard lock(listener->mutex);
      EXPECT_LE(listener->inbox_bytes, kJudgeInboxMaxBytes) << c.name;
    }
    // The device gets no message for a dropped request.
    EXPECT_TRUE(sent(id).messages.empty());

    ::testing::internal::CaptureStderr();
    listener->on_judge_disconnected(id);
    const DropLines at_end = drop_lines(::testing::internal::GetCapturedStderr(), id);
    EXPECT_EQ(during.dropped + at_end.dropped, dropped) << c.name << ": the count not yet written goes out at the end";
    std::vector<Json> items = inbox();
    // The disconnect item is admitted although the inbox is already at its limit, giving kept + 1
    // items.
    ASSERT_EQ(items.size(), c.kept + 1) << c.name;
    // The earliest requests are the ones kept, so the last kept item carries n = kept - 1.
    EXPECT_EQ(items[c.kept - 1]["request"]["n"], c.kept - 1);
    EXPECT_EQ(items[c.kept]["request"]["type"], "judgeDisconnected");
  }
}

// The inbox holds items as text: compact JSON with members in byte-wise order, escapes included,
// which parses back to the same value.
TEST_F(JudgeRequests, InboxItemsReadBackAsTheyWereWritten) {
  join_approved("c1", "dev-1");
  ASSERT_TRUE(run_judge_command(*listener, "assign", "c1", {3, 1}).ok());
  const Json request = Json::parse(R"({"type":"judgeCall","requestID":"r\"1","nested":{"b":[1,{"z":null}],"a":"\u00e9"}})");
  listener->on_judge_message("c1", request, "key-A");
  std::string text;
  {
    std::lock_guard lock(listener->mutex);
    ASSERT_EQ(listener->inbox.size(), 1u);
    text = listener->inbox[0];
  }
  const Json expected{{"eventId", event_id},
                      {"connectionId", "c1"},
                      {"judge", {{"approved", true}, {"tables", {1, 3}}, {"name", "Aiko"}, {"deviceId", "dev-1"}}},
                      {"request", request}};
  EXPECT_EQ(text, to_json_text(expected)) << "compact, members in byte-wise order";
  EXPECT_EQ(inbox(), std::vector<Json>{expected});
}

// Of three closing connections, only the approved one queues a judgeDisconnected item. By then its
// judge member says only approved false. Every connection's record and sender are removed.
TEST_F(JudgeRequests, EndOfConnectionQueuesOnlyForApproved) {
  join_approved("approved", "dev-1");
  join("waiting", "dev-2");
  connect("silent");
  for (const char* id : {"approved", "waiting", "silent"}) listener->on_judge_disconnected(id);
  std::vector<Json> items = inbox();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (Json{{"eventId", event_id},
                            {"connectionId", "approved"},
                            {"judge", {{"approved", false}}},
                            {"request", {{"protocolVersion", 9}, {"type", "judgeDisconnected"}}}}));
  std::lock_guard lock(listener->mutex);
  EXPECT_TRUE(listener->senders.empty());
  EXPECT_TRUE(listener->connections.empty());
}

}  // namespace
}  // namespace varnock::judge_listener
