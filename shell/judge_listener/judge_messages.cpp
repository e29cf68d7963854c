#include "judge_listener/judge_messages.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "judge_listener/judge_limits.h"

namespace varnock::judge_listener {
namespace {

// A table number as the engine writes it: an integer within the signed 64-bit range. 2.0 and "2"
// are not table numbers.
std::optional<std::int64_t> table_number_of(const Json& table) {
  if (!table.is_object()) return std::nullopt;
  auto it = table.find("tableNumber");
  if (it == table.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

const std::string* player_id_of(const Json& player) {
  if (!player.is_object()) return nullptr;
  auto it = player.find("playerID");
  if (it == player.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

template <typename F>
void for_each_player_in_session(const Json& table, const std::optional<std::string>& session, F&& f) {
  if (session) {
    auto key = table.find("sessionKey");
    if (key == table.end() || !key->is_string() || key->get_ref<const std::string&>() != *session) {
      return;
    }
  }
  auto players = table.find("players");
  if (players == table.end() || !players->is_array()) return;
  for (const Json& p : *players) {
    if (const std::string* id = player_id_of(p)) f(*id);
  }
}

const Json* member_of(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

constexpr const char* kCopiedMembers[] = {
    "activeSessionKey",    "enforcedTimerPreset", "competitionPhase", "competitionPhaseName",
    "competitionPhaseEndsAtEpochMilliseconds", "competitionPhaseRemainingSeconds",
};

}  // namespace

Json judge_message(const std::string& type, const std::optional<std::string>& request_id,
                   bool accepted, bool authorized, const std::optional<JudgeTournament>& tournament,
                   const std::string& text) {
  Json m = Json::object();
  m["protocolVersion"] = kJudgeProtocolVersion;
  m["type"] = type;
  m["accepted"] = accepted;
  m["authorized"] = authorized;
  m["players"] = Json::array();
  m["scoreTables"] = Json::array();
  m["message"] = text;
  if (request_id) m["requestID"] = *request_id;
  if (tournament) {
    m["tournamentID"] = tournament->id;
    m["tournamentName"] = tournament->name;
  }
  return m;
}

Json filter_by_table_numbers(const Json& score_tables, const TableNumbers& tables) {
  Json kept = Json::array();
  if (!score_tables.is_array()) return kept;
  for (const Json& t : score_tables) {
    auto n = table_number_of(t);
    if (n && std::find(tables.begin(), tables.end(), *n) != tables.end()) kept.push_back(t);
  }
  return kept;
}

std::unordered_set<std::string> for_each_session_player(const Json& score_tables,
                                                        const std::optional<std::string>& session) {
  std::unordered_set<std::string> ids;
  if (!score_tables.is_array()) return ids;
  for (const Json& t : score_tables) {
    if (!t.is_object()) continue;
    for_each_player_in_session(t, session, [&](const std::string& id) { ids.insert(id); });
  }
  return ids;
}

Json filter_by_player_ids(const Json& players, const std::unordered_set<std::string>& ids) {
  Json kept = Json::array();
  if (!players.is_array()) return kept;
  for (const Json& p : players) {
    const std::string* id = player_id_of(p);
    if (id && ids.count(*id)) kept.push_back(p);
  }
  return kept;
}

Json judge_state_message(const JudgeListener& listener, const std::optional<std::string>& request_id,
                         const TableNumbers& tables, const std::string& text) {
  Json m = judge_message("judgeState", request_id, true, true,
                         JudgeTournament{listener.event_id, listener.event_name}, text);
  m["csomThreeMinuteModeEnabled"] = false;
  JudgeSnapshot stored = find_judge_snapshot(listener.event_id);
  if (!stored) return m;
  const Json& snapshot = *stored;

  static const Json kNoArray = Json::array();
  const Json* score_member = member_of(snapshot, "scoreTables");
  const Json& score_tables = score_member && score_member->is_array() ? *score_member : kNoArray;

  if (!tables.empty()) {
    Json kept = filter_by_table_numbers(score_tables, tables);
    std::optional<std::string> session;
    if (const Json* s = member_of(snapshot, "activeSessionKey"); s && s->is_string()) {
      session = s->get<std::string>();
    }
    auto ids = for_each_session_player(kept, session);
    const Json* players = member_of(snapshot, "players");
    m["players"] = filter_by_player_ids(players ? *players : kNoArray, ids);
    m["scoreTables"] = std::move(kept);
  } else {
    const Json* players = member_of(snapshot, "players");
    m["players"] = players ? *players : Json(nullptr);
    m["scoreTables"] = score_tables;
  }

  if (const Json* name = member_of(snapshot, "tournamentName");
      name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    m["tournamentName"] = *name;
  }
  for (const char* member : kCopiedMembers) {
    if (const Json* v = member_of(snapshot, member); v && !v->is_null()) m[member] = *v;
  }
  return m;
}

Json judge_device_json(const std::vector<JudgeConnection>& connections) {
  Json list = Json::array();
  auto optional_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  for (const JudgeConnection& c : connections) {
    list.push_back(Json{
        {"id", c.connection_id},
        {"name", c.judge_name},
        {"deviceName", c.device_name},
        {"platform", c.platform},
        {"appVersion", c.app_version},
        {"ostrelEmail", optional_text(c.ostrel_email)},
        {"ostrelPlayerId", optional_text(c.ostrel_player_id)},
        {"ostrelUserId", optional_text(c.ostrel_user_id)},
        {"approved", c.approved},
        {"tables", c.tables},
    });
  }
  return list;
}

}  // namespace varnock::judge_listener
