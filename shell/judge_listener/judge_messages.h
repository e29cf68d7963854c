#pragma once
// The messages the shell sends judge devices, the per-judge cut of the tournament snapshot in
// "judgeState", and the device records the judges route lists to the page.
#include <optional>
#include <string>
#include <unordered_map>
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

// Writes the "judgeState" texts of many judges from one stored snapshot (taken when made): each
// score table and player is written once however many judges see it, and nothing of the snapshot
// is copied per judge. The caller holds the listener's lock while it uses the writer.
class JudgeStateWriter {
 public:
  explicit JudgeStateWriter(const JudgeListener& listener);
  // Exactly to_json_text(judge_state_message(listener, request_id, tables, text)).
  std::string write(const std::optional<std::string>& request_id, const TableNumbers& tables,
                    const std::string& text);

 private:
  const std::string& element_text(const Json& array, std::vector<std::string>& texts, std::size_t i);

  const JudgeListener& listener_;
  JudgeSnapshot snapshot_;
  const Json* score_tables_ = nullptr;
  const Json* players_ = nullptr;
  std::optional<std::string> session_;
  std::unordered_map<std::string, std::vector<std::size_t>> players_by_id_;
  std::vector<std::string> table_texts_, player_texts_;
  std::optional<std::string> all_players_;
  std::string all_score_tables_;
};

// The page's view of joined devices, in order; the device id is not listed.
Json judge_device_json(const std::vector<JudgeConnection>& connections);

// The filters behind "judgeState".
Json filter_by_table_numbers(const Json& score_tables, const TableNumbers& tables);
// The player ids of `score_tables` that belong to `session` (every session when none).
std::unordered_set<std::string> for_each_session_player(const Json& score_tables,
                                                        const std::optional<std::string>& session);
Json filter_by_player_ids(const Json& players, const std::unordered_set<std::string>& ids);

}  // namespace varnock::judge_listener
