/*
 * Builds the JSON messages sent to judge devices and the page's list of joined devices. A
 * "judgeState" starts from judge_message's common members and adds what the event's stored
 * snapshot gives of name, session and phase. It then cuts the snapshot for one judge: it keeps the
 * score tables whose tableNumber is in the judge's list, gathers the player ids those tables name
 * (only from tables of the snapshot's activeSessionKey when it has one), and keeps the players
 * with those ids, both in snapshot order. judge_state_message does this on Json values.
 * JudgeStateWriter does it on indices into one snapshot held for its lifetime and writes text,
 * caching each element's text so judges sharing tables reuse it.
 */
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
  // Unsigned is checked first so that a value above the int64 maximum, such as
  // 9223372036854775808, gives none instead of being read as int64.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// Null for a non-object or a missing or non-string playerID; the pointer aims into `player`, so it
// is valid only as long as that element.
const std::string* player_id_of(const Json& player) {
  if (!player.is_object()) return nullptr;
  auto it = player.find("playerID");
  if (it == player.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

template <typename F>
void for_each_player_in_session(const Json& table, const std::optional<std::string>& session, F&& f) {
  // With a session given, a table whose sessionKey is absent, not a string or different
  // contributes no ids at all; with none, every table's players count.
  if (session) {
    auto key = table.find("sessionKey");
    if (key == table.end() || !key->is_string() || key->get_ref<const std::string&>() != *session) {
      return;
    }
  }
  auto players = table.find("players");
  if (players == table.end() || !players->is_array()) return;
  // Players without a string playerID are skipped, and the same id may reach `f` more than once.
  for (const Json& p : *players) {
    if (const std::string* id = player_id_of(p)) f(*id);
  }
}

// Null for a non-object or an absent member; a member holding null is still returned, so callers
// test its value.
const Json* member_of(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Copied into judgeState as they stand, only when present and not null; a missing one is left out
// of the message.
constexpr const char* kCopiedMembers[] = {
    "activeSessionKey",    "enforcedTimerPreset", "competitionPhase", "competitionPhaseName",
    "competitionPhaseEndsAtEpochMilliseconds", "competitionPhaseRemainingSeconds",
};

}  // namespace

Json judge_message(const std::string& type, const std::optional<std::string>& request_id,
                   bool accepted, bool authorized, const std::optional<JudgeTournament>& tournament,
                   const std::string& text) {
  // Every message carries players and scoreTables as empty arrays, which judgeState replaces;
  // requestID appears only when given, and tournamentID and tournamentName only with a tournament.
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

// Keeps snapshot order; a number listed twice in `tables` still keeps its table once, and tables
// without a valid number are dropped.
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
    // Every player element with a kept id is kept, so duplicate ids in the snapshot all appear, in
    // snapshot order.
    if (id && ids.count(*id)) kept.push_back(p);
  }
  return kept;
}

namespace {

// Everything of a "judgeState" but its "players" and "scoreTables": the judge message, the fixed
// flag, and what the snapshot (null when none) gives of the name, the session and the phase.
Json judge_state_head(const JudgeListener& listener, const std::optional<std::string>& request_id,
                      const std::string& text, const Json* snapshot) {
  Json m = judge_message("judgeState", request_id, true, true,
                         JudgeTournament{listener.event_id, listener.event_name}, text);
  m["csomThreeMinuteModeEnabled"] = false;
  // The listener's event name stays unless the snapshot gives a non-empty string name.
  if (snapshot == nullptr) return m;
  if (const Json* name = member_of(*snapshot, "tournamentName");
      name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    m["tournamentName"] = *name;
  }
  for (const char* member : kCopiedMembers) {
    if (const Json* v = member_of(*snapshot, member); v && !v->is_null()) m[member] = *v;
  }
  return m;
}

std::optional<std::string> active_session_of(const Json& snapshot) {
  if (const Json* s = member_of(snapshot, "activeSessionKey"); s && s->is_string()) return s->get<std::string>();
  return std::nullopt;
}

// A static empty array lets array_member return a reference either way; JudgeStateWriter keeps
// pointers to it.
const Json& no_array() {
  static const Json kNoArray = Json::array();
  return kNoArray;
}

const Json& array_member(const Json& snapshot, const char* name) {
  const Json* member = member_of(snapshot, name);
  return member && member->is_array() ? *member : no_array();
}

}  // namespace

Json judge_state_message(const JudgeListener& listener, const std::optional<std::string>& request_id,
                         const TableNumbers& tables, const std::string& text) {
  // `stored` keeps the snapshot alive while references into it such as score_tables are used;
  // without a snapshot the message has only the head and the empty arrays.
  JudgeSnapshot stored = find_judge_snapshot(listener.event_id);
  Json m = judge_state_head(listener, request_id, text, stored.get());
  if (!stored) return m;
  const Json& snapshot = *stored;
  const Json& score_tables = array_member(snapshot, "scoreTables");

  if (!tables.empty()) {
    Json kept = filter_by_table_numbers(score_tables, tables);
    // Player ids come only from the kept tables. Example: tables {3}, where table 3 lists ids a
    // and b in the active session: players a and b are kept and all others dropped.
    auto ids = for_each_session_player(kept, active_session_of(snapshot));
    m["players"] = filter_by_player_ids(array_member(snapshot, "players"), ids);
    m["scoreTables"] = std::move(kept);
  } else {
    // Unfiltered: players is copied as it stands, or null when absent, while scoreTables is the
    // array or empty.
    const Json* players = member_of(snapshot, "players");
    m["players"] = players ? *players : Json(nullptr);
    m["scoreTables"] = score_tables;
  }
  return m;
}

// The snapshot is fetched once, so snapshots stored later are not seen by this writer;
// score_tables_ and players_ point into snapshot_ or the static empty array and stay valid while
// the writer lives.
JudgeStateWriter::JudgeStateWriter(const JudgeListener& listener)
    : listener_(listener), snapshot_(find_judge_snapshot(listener.event_id)) {
  if (!snapshot_) return;
  score_tables_ = &array_member(*snapshot_, "scoreTables");
  players_ = &array_member(*snapshot_, "players");
  session_ = active_session_of(*snapshot_);
  // One cached text slot per element, empty until first written.
  table_texts_.resize(score_tables_->size());
  player_texts_.resize(players_->size());
  // Each id maps to every index it has, so duplicate ids keep all their players, as
  // filter_by_player_ids does.
  for (std::size_t i = 0; i < players_->size(); ++i) {
    if (const std::string* id = player_id_of((*players_)[i])) players_by_id_[*id].push_back(i);
  }
}

const std::string& JudgeStateWriter::element_text(const Json& array, std::vector<std::string>& texts,
                                                  std::size_t i) {
  if (texts[i].empty()) texts[i] = to_json_text(array[i]);  // never empty once written
  return texts[i];
}

std::string JudgeStateWriter::write(const std::optional<std::string>& request_id, const TableNumbers& tables,
                                    const std::string& text) {
  const Json* snapshot = snapshot_.get();
  Json head = judge_state_head(listener_, request_id, text, snapshot);
  std::string players = "[]", score_tables = "[]";
  if (snapshot != nullptr && !tables.empty()) {
    // As judge_state_message cuts it, written from the shared texts of the kept elements.
    std::vector<std::size_t> kept_tables;
    for (std::size_t i = 0; i < score_tables_->size(); ++i) {
      auto n = table_number_of((*score_tables_)[i]);
      if (n && std::find(tables.begin(), tables.end(), *n) != tables.end()) kept_tables.push_back(i);
    }
    std::unordered_set<std::string> ids;
    for (std::size_t i : kept_tables) {
      for_each_player_in_session((*score_tables_)[i], session_, [&](const std::string& id) { ids.insert(id); });
    }
    std::vector<std::size_t> kept_players;
    for (const std::string& id : ids) {
      if (auto it = players_by_id_.find(id); it != players_by_id_.end()) {
        kept_players.insert(kept_players.end(), it->second.begin(), it->second.end());
      }
    }
    // `ids` is unordered and one id can hold several indices, so sorting the indices restores
    // snapshot order, matching filter_by_player_ids.
    std::sort(kept_players.begin(), kept_players.end());
    auto join = [this](const Json& array, std::vector<std::string>& texts, const std::vector<std::size_t>& kept) {
      // Two brackets plus one per element for commas (one more than needed), plus each element's
      // text. The sizing loop also fills every cached text, which the writing loop then reads
      // directly. Example: kept {0,2} with texts of 10 and 15 characters reserves 29 and writes
      // 28.
      std::size_t size = 2 + kept.size();
      for (std::size_t i : kept) size += element_text(array, texts, i).size();
      std::string out;
      out.reserve(size);
      out += '[';
      for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k) out += ',';
        out += texts[kept[k]];
      }
      out += ']';
      return out;
    };
    players = join(*players_, player_texts_, kept_players);
    score_tables = join(*score_tables_, table_texts_, kept_tables);
  } else if (snapshot != nullptr) {
    // Computed for the first unfiltered judge and reused for later ones; all_players_ being set
    // also marks all_score_tables_ as filled.
    if (!all_players_) {
      const Json* member = member_of(*snapshot, "players");
      all_players_ = member ? to_json_text(*member) : std::string("null");
      all_score_tables_ = to_json_text(*score_tables_);
    }
    players = *all_players_;
    score_tables = all_score_tables_;
  }
  // The members in the writer's own order; the two arrays spliced in where they belong.
  head["players"] = nullptr;
  head["scoreTables"] = nullptr;
  std::string out = "{";
  out.reserve(players.size() + score_tables.size() + 512);
  bool first = true;
  for (auto it = head.begin(); it != head.end(); ++it) {
    if (!first) out += ',';
    first = false;
    // Keys go through to_json_text so they are quoted and escaped as JSON strings.
    out += to_json_text(Json(it.key()));
    out += ':';
    if (it.key() == "players") {
      out += players;
    } else if (it.key() == "scoreTables") {
      out += score_tables;
    } else {
      out += to_json_text(it.value());
    }
  }
  out += '}';
  return out;
}

Json judge_device_json(const std::vector<JudgeConnection>& connections) {
  Json list = Json::array();
  auto optional_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  // Unset Ostrel fields become null; device_id and device_key are not listed.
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
