#pragma once
// The messages the shell sends judge devices, the per-judge cut of the tournament snapshot in
// "judgeState", and the device records the judges route lists to the page.
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "judge_listener/judge_registry.h"

namespace varnock::judge_listener {

struct JudgeTournament {
  std::string id;
  std::string name;
};

Json judge_message(const std::string& type, const std::optional<std::string>& request_id,
                   bool accepted, bool authorized, const std::optional<JudgeTournament>& tournament,
                   const std::string& text);

// "judgeState" for a judge limited to `tables` (empty: every table), from the event's stored
// snapshot. The caller holds the listener's lock.
Json judge_state_message(const JudgeListener& listener, const std::optional<std::string>& request_id,
                         const TableNumbers& tables, const std::string& text);

// The page's view of joined devices, in order; the device id is not listed.
Json judge_device_json(const std::vector<JudgeConnection>& connections);

// The filters behind "judgeState".
Json filter_by_table_numbers(const Json& score_tables, const TableNumbers& tables);
// The player ids of `score_tables` that belong to `session` (every session when none).
std::unordered_set<std::string> for_each_session_player(const Json& score_tables,
                                                        const std::optional<std::string>& session);
Json filter_by_player_ids(const Json& players, const std::unordered_set<std::string>& ids);

}  // namespace varnock::judge_listener
