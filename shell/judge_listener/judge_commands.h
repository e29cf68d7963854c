#pragma once
// The organizer's decisions about one event's judge devices, and the engine's answers to them.
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "judge_listener/judge_registry.h"

namespace varnock::judge_listener {

// "approve", "reject", "revoke" or "assign" for the joined device on `connection_id`. Takes the
// listener's lock. The error is the sentence the organizer sees.
Status run_judge_command(JudgeListener& listener, const std::string& command,
                         const std::string& connection_id, const TableNumbers& tables);

// The engine's answer to one judge request. A message whose "fillState" is true is replaced by
// the judge's current "judgeState"; anything else goes to the device as it is. Takes the lock.
void send_judge_reply(JudgeListener& listener, const std::string& connection_id, const Json& message);

// "Varnock updated the tournament." to every approved device of the listener. Takes the lock.
void send_snapshot_to_judges(JudgeListener& listener);

// Sorted ascending without repeats.
TableNumbers normalized_tables(TableNumbers tables);

}  // namespace varnock::judge_listener
