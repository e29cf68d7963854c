/*
 * Tests the messages the listener sends to judges and lists for the organizer. The judgeState
 * message is built from the event's stored snapshot and cut down to a judge's tables and the
 * active session's players. The shared writer must reproduce, byte for byte, the text of each
 * judge's own message. The file also checks the base message every reply starts from and the
 * device list, which shows connection ids but not device ids.
 */
#include "judge_listener/judge_messages.h"

#include <gtest/gtest.h>

#include "judge_fixture.h"

namespace varnock::judge_listener {
namespace {

using testing::JudgeFixture;
using testing::Sent;

// Fails the test through value() when the text is not valid strict JSON.
Json parse(const std::string& text) { return parse_json_strict(text).value(); }

class JudgeState : public JudgeFixture {
 protected:
  // Takes the listener's mutex for the call, because judge_state_message reads the listener's
  // state.
  Json state(const TableNumbers& tables, std::optional<std::string> request_id = std::nullopt) {
    std::lock_guard lock(listener->mutex);
    return judge_state_message(*listener, request_id, tables, "text");
  }
};

// With no stored snapshot, the message uses the listener's own name with empty player and table
// lists and the three-minute flag false.
TEST_F(JudgeState, WithoutSnapshotTheMessageIsBare) {
  Json m = state({2});
  EXPECT_EQ(m, parse(R"({"accepted":true,"authorized":true,"csomThreeMinuteModeEnabled":false,"message":"text","players":[],"protocolVersion":9,"scoreTables":[],"tournamentID":")" +
                     event_id + R"(","tournamentName":"Spring Open","type":"judgeState"})"));
}

// Two sessions share table 2; the judge of table 2 sees both tables but only the active session's
// players. 2.0, "2" and a number past the signed range are not table 2.
const char* kSnapshot = R"({
  "activeSessionKey": "S2",
  "tournamentName": "Autumn Cup",
  "csomThreeMinuteModeEnabled": true,
  "competitionPhaseName": null,
  "competitionPhase": {"round": 3},
  "enforcedTimerPreset": "rapid",
  "competitionPhaseRemainingSeconds": 0,
  "tables": [1, 2, 3],
  "players": [
    {"playerID": "p1", "name": "One"}, {"playerID": "p2"}, {"playerID": "p3"},
    {"playerID": "p5"}, {"name": "no id"}, {"playerID": 6}, "p7", {"playerID": ""}
  ],
  "scoreTables": [
    {"tableNumber": 2, "sessionKey": "S1", "players": [{"playerID": "p1"}]},
    {"tableNumber": 2, "sessionKey": "S2", "players": [{"playerID": "p2"}, {"playerID": "p4"}, {"playerID": ""}, {"x": 1}]},
    {"tableNumber": 2.0, "sessionKey": "S2", "players": [{"playerID": "p3"}]},
    {"tableNumber": "2", "sessionKey": "S2", "players": [{"playerID": "p3"}]},
    {"tableNumber": 9223372036854775808, "sessionKey": "S2", "players": [{"playerID": "p3"}]},
    {"tableNumber": -4, "sessionKey": "S2", "players": [{"playerID": "p5"}]},
    {"sessionKey": "S2"}, 17
  ]
})";

// For table 2, scoreTables 0 (S1) and 1 (S2) match the integer 2, while 2.0, "2" and the
// out-of-range number do not. Players come from active session S2 only, so p2 and "" are kept, at
// indexes 1 and 7; p4 is not in the player list. Players keep the snapshot's order, so tables {-4,
// 2} give indexes 1, 3 and 7.
TEST_F(JudgeState, TablesAndPlayersAreCutToTheJudgesTables) {
  Json snapshot = parse(kSnapshot);
  store_judge_snapshot(event_id, snapshot);
  struct Case {
    const char* label;
    TableNumbers tables;
    std::vector<int> score_tables;  // indexes into the snapshot's "scoreTables"
    std::vector<int> players;       // indexes into the snapshot's "players"
  };
  const Case cases[] = {
      {"table 2: both sessions, players of the active one", {2}, {0, 1}, {1, 7}},
      {"a negative table number is a table number", {-4}, {5}, {3}},
      {"no matching table", {8}, {}, {}},
      {"several tables", {-4, 2}, {0, 1, 5}, {1, 3, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json m = state(c.tables);
    Json score_tables = Json::array(), players = Json::array();
    for (int i : c.score_tables) score_tables.push_back(snapshot["scoreTables"][i]);
    for (int i : c.players) players.push_back(snapshot["players"][i]);
    EXPECT_EQ(m["scoreTables"], score_tables);
    EXPECT_EQ(m["players"], players);
  }
}

// With no active session, every matched table's players count. Table 2 then adds p1 from S1,
// giving indexes 0, 1 and 7, and the message has no activeSessionKey member.
TEST_F(JudgeState, WithoutActiveSessionEveryKeptTableCounts) {
  Json snapshot = parse(kSnapshot);
  snapshot.erase("activeSessionKey");
  store_judge_snapshot(event_id, snapshot);
  Json m = state({2});
  EXPECT_EQ(m["players"], (Json::array({snapshot["players"][0], snapshot["players"][1],
                                        snapshot["players"][7]})));
  EXPECT_FALSE(m.contains("activeSessionKey"));
}

// A judge with no tables receives the snapshot's players and scoreTables as they are.
TEST_F(JudgeState, JudgeWithoutTablesSeesPlayersAsTheyAre) {
  Json snapshot = parse(kSnapshot);
  store_judge_snapshot(event_id, snapshot);
  Json m = state({});
  EXPECT_EQ(m["players"], snapshot["players"]);
  EXPECT_EQ(m["scoreTables"], snapshot["scoreTables"]);

  struct Case {
    const char* label;
    Json snapshot;
    Json players;
  };
  const Case cases[] = {
      {"players not an array", Json{{"players", "everyone"}}, "everyone"},
      {"no players member", Json::object(), nullptr},
      {"snapshot stored as null", nullptr, nullptr},
  };
  // Whatever the players member is, it passes through unchanged when the judge has no tables, and
  // is missing (null) when the snapshot has none. A judge with table 1 gets an empty array, and
  // scoreTables falls back to an empty array.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    store_judge_snapshot(event_id, c.snapshot);
    EXPECT_EQ(state({})["players"], c.players);
    EXPECT_EQ(state({})["scoreTables"], Json::array());
    EXPECT_EQ(state({1})["players"], Json::array());
  }
}

// Name, session key, phase and timer members are copied from the snapshot. The three-minute flag
// comes out false although the snapshot says true, the null phase name is left out, and the
// snapshot's tables list is not passed on.
TEST_F(JudgeState, NamePhaseAndTimerMembers) {
  store_judge_snapshot(event_id, parse(kSnapshot));
  Json m = state({2});
  EXPECT_EQ(m["tournamentName"], "Autumn Cup");
  EXPECT_EQ(m["tournamentID"], event_id);
  EXPECT_EQ(m["csomThreeMinuteModeEnabled"], false);
  EXPECT_EQ(m["activeSessionKey"], "S2");
  EXPECT_EQ(m["competitionPhase"], (Json{{"round", 3}}));
  EXPECT_EQ(m["enforcedTimerPreset"], "rapid");
  EXPECT_EQ(m["competitionPhaseRemainingSeconds"], 0);
  EXPECT_FALSE(m.contains("competitionPhaseName"));
  EXPECT_FALSE(m.contains("competitionPhaseEndsAtEpochMilliseconds"));
  EXPECT_FALSE(m.contains("tables"));

  // An empty tournament name falls back to the listener's name, "Spring Open".
  store_judge_snapshot(event_id, Json{{"tournamentName", ""}, {"activeSessionKey", 5}});
  m = state({2});
  EXPECT_EQ(m["tournamentName"], "Spring Open");
  EXPECT_EQ(m["activeSessionKey"], 5);  // copied as it is, whatever its kind
}

// requestID is present only when one is passed, even when it is empty.
TEST_F(JudgeState, RequestIdOnlyWhenGiven) {
  EXPECT_FALSE(state({}).contains("requestID"));
  EXPECT_EQ(state({}, "")["requestID"], "");
}

// The writer behind the snapshot fan-out must give, byte for byte, what each judge's own message
// writes: one writer serves every judge of a snapshot, whatever order their tables come in.
TEST_F(JudgeState, WriterGivesEachJudgeTheTextOfItsOwnMessage) {
  // Adds the awkward inputs the writer must match exactly: a player id listed twice, escapes, an
  // invalid UTF-8 byte, and a fractional end time.
  Json odd = parse(kSnapshot);
  odd["players"].push_back(Json{{"playerID", "p2"}, {"again", true}});  // an id listed twice
  odd["players"].push_back(Json{{"playerID", "p\u00e9\n\"q\""}, {"bad", "\xff"}});  // escapes, invalid UTF-8
  odd["scoreTables"].push_back(Json{{"tableNumber", 2}, {"sessionKey", "S2"}, {"players", {{{"playerID", "p\u00e9\n\"q\""}}}}});
  odd["competitionPhaseEndsAtEpochMilliseconds"] = 1.5;
  Json no_session = parse(kSnapshot);
  no_session.erase("activeSessionKey");
  // The first entry, nullopt, runs before any snapshot is stored. The others cover a null
  // snapshot, an array and members of the wrong kinds.
  const std::vector<std::optional<Json>> snapshots = {
      std::nullopt, parse(kSnapshot), odd, no_session, Json{{"players", "everyone"}, {"scoreTables", 3}},
      Json::object(), Json(nullptr), Json::array({1, 2}),
  };
  const std::vector<TableNumbers> tables = {{2}, {}, {-4, 2}, {8}, {2}, {}, {-4}};
  const std::vector<std::optional<std::string>> request_ids = {std::nullopt, "", "r1"};
  for (std::size_t s = 0; s < snapshots.size(); ++s) {
    SCOPED_TRACE("snapshot " + std::to_string(s));
    // A nullopt entry stores nothing. Each later snapshot replaces the previous one before its
    // writer is built.
    if (snapshots[s]) store_judge_snapshot(event_id, *snapshots[s]);  // none first: the event has had none
    std::lock_guard lock(listener->mutex);
    // One writer per snapshot, used under the lock for all 21 combinations of request id and
    // tables, whatever their order.
    JudgeStateWriter writer(*listener);
    for (const auto& request_id : request_ids) {
      for (const TableNumbers& t : tables) {
        EXPECT_EQ(writer.write(request_id, t, "Varnock updated the tournament."),
                  to_json_text(judge_state_message(*listener, request_id, t, "Varnock updated the tournament.")));
      }
    }
  }
}

// Without a request id or a tournament, the base message leaves out requestID, tournamentID and
// tournamentName. With them, the members come out in byte-wise order.
TEST(JudgeMessage, MembersPresentAsGiven) {
  EXPECT_EQ(judge_message("judgeRejected", std::nullopt, false, false, std::nullopt, ""),
            parse(R"({"accepted":false,"authorized":false,"message":"","players":[],"protocolVersion":9,"scoreTables":[],"type":"judgeRejected"})"));
  EXPECT_EQ(to_json_text(judge_message("t", "r", true, false, JudgeTournament{"e", "n"}, "m")),
            R"({"accepted":true,"authorized":false,"message":"m","players":[],"protocolVersion":9,"requestID":"r","scoreTables":[],"tournamentID":"e","tournamentName":"n","type":"t"})");
}

// Each device lists its connection id as "id" and never the device id. Missing linked-account
// fields appear as null, and tables appear as given.
TEST(JudgeDevices, ListsJoinedDevicesWithoutTheirIds) {
  JudgeConnection plain;
  plain.connection_id = "c1";
  plain.device_id = "secret-device";
  plain.judge_name = "Aiko";
  plain.device_name = "Tablet";
  plain.platform = "iOS";
  plain.app_version = "3.1";
  JudgeConnection linked = plain;
  linked.connection_id = "c2";
  linked.ostrel_email = "a@b.c";
  linked.ostrel_player_id = "P";
  linked.ostrel_user_id = "U";
  linked.approved = true;
  linked.tables = {1, 3};
  EXPECT_EQ(judge_device_json({plain, linked}),
            parse(R"([{"appVersion":"3.1","approved":false,"deviceName":"Tablet","id":"c1","name":"Aiko","ostrelEmail":null,"ostrelPlayerId":null,"ostrelUserId":null,"platform":"iOS","tables":[]},
                     {"appVersion":"3.1","approved":true,"deviceName":"Tablet","id":"c2","name":"Aiko","ostrelEmail":"a@b.c","ostrelPlayerId":"P","ostrelUserId":"U","platform":"iOS","tables":[1,3]}])"));
}

}  // namespace
}  // namespace varnock::judge_listener
