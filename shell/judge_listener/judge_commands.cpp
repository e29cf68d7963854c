/*
 * Carries out the organizer's commands on one judge connection and sends the engine's replies,
 * each under the listener's mutex. Approval, rejection and table assignment change the connection
 * list and two memories keyed by device id, approved_devices and device_tables. Each memory entry
 * is bound to a device key, so another key claiming the same id can neither use nor erase it.
 * Departures the engine must learn of go through queue_judge_disconnect, and devices are told
 * through send_to_judge.
 */
#include "judge_listener/judge_commands.h"

#include <algorithm>

#include "judge_listener/judge_messages.h"

namespace varnock::judge_listener {
namespace {

std::string assigned_tables_text(const TableNumbers& tables) {
  // An empty list means no restriction; otherwise {3, 7} reads "Assigned tables: 3, 7.".
  if (tables.empty()) return "No table packet assigned. This Judge can access all tables.";
  std::string text = "Assigned tables: ";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(tables[i]);
  }
  return text + ".";
}

}  // namespace

TableNumbers normalized_tables(TableNumbers tables) {
  std::sort(tables.begin(), tables.end());
  // unique only collapses adjacent repeats, so the sort must come first: {5, 2, 5} becomes {2, 5}.
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
  return tables;
}

Status run_judge_command(JudgeListener& listener, const std::string& command,
                         const std::string& connection_id, const TableNumbers& tables) {
  std::lock_guard lock(listener.mutex);
  JudgeConnection* judge = find_judge_connection(listener, connection_id);
  if (!judge) return fail("That Judge is no longer connected.");

  if (command == "approve") {
    judge->approved = true;
    // An empty id is nobody's and is never remembered.
    if (!judge->device_id.empty()) {
      // The organizer took this key for the id (a reinstalled app has a new one): the record of
      // the key approved before goes, so the id has one record and one key. Its connection stays
      // open as after a newer join; the engine learns that an approved one is gone.
      const std::string device_id = judge->device_id;
      std::vector<std::string> replaced;
      // Every other record with this device id goes, whatever its key; only the approved ones are
      // collected for the engine's notice.
      std::erase_if(listener.connections, [&](const JudgeConnection& c) {
        if (c.connection_id == connection_id || c.device_id != device_id) return false;
        if (c.approved) replaced.push_back(c.connection_id);
        return true;
      });
      // erase_if shifts the vector's elements, so the earlier pointer may no longer point at this
      // connection; it is looked up again.
      judge = find_judge_connection(listener, connection_id);
      for (const std::string& id : replaced) queue_judge_disconnect(listener, id);
      // Both memories now hold this connection's key, replacing any other key that held the id.
      listener.approved_devices[judge->device_id] = judge->device_key;
      listener.device_tables[judge->device_id] = RememberedTables{judge->device_key, judge->tables};
    }
    send_to_judge(listener, connection_id,
                  judge_state_message(listener, std::nullopt, judge->tables,
                                      "Varnock approved this Judge. Penalty controls are now active."));
    return {};
  }
  if (command == "reject" || command == "revoke") {
    // The record is moved out first because it is erased next; erasing by address removes exactly
    // this element.
    JudgeConnection gone = std::move(*judge);
    std::erase_if(listener.connections,
                  [&](const JudgeConnection& c) { return &c == judge; });
    // As in on_judge_disconnected, only an approved connection's departure is queued for the
    // engine.
    if (gone.approved) queue_judge_disconnect(listener, connection_id);
    // Only the memory bound to this device's key goes: turning away a device that merely claims
    // an approved id must not forget the device that owns it.
    if (!gone.device_id.empty()) {
      auto approved = listener.approved_devices.find(gone.device_id);
      if (approved != listener.approved_devices.end() && approved->second == gone.device_key) {
        listener.approved_devices.erase(approved);
      }
      auto stored = listener.device_tables.find(gone.device_id);
      if (stored != listener.device_tables.end() && stored->second.device_key == gone.device_key) {
        listener.device_tables.erase(stored);
      }
    }
    // The rejection is sent before close_judge_connection is called for the same id.
    send_to_judge(listener, connection_id,
                  judge_message("judgeRejected", std::nullopt, false, false, std::nullopt,
                                "Varnock rejected this Judge connection."));
    close_judge_connection(listener, connection_id);
    return {};
  }
  if (command == "assign") {
    TableNumbers sorted = normalized_tables(tables);
    // Tables are stored on any joined connection, approved or not. An unapproved device hears them
    // only when approval sends its state.
    judge->tables = sorted;
    if (!judge->device_id.empty()) {
      // They are remembered under the device key, so a later join with the same id and key
      // restores them.
      listener.device_tables[judge->device_id] = RememberedTables{judge->device_key, sorted};
    }
    if (judge->approved) {
      send_to_judge(listener, connection_id,
                    judge_state_message(listener, std::nullopt, sorted, assigned_tables_text(sorted)));
    }
    return {};
  }
  return fail("Varnock does not know the Judge command " + command + ".");
}

void send_judge_reply(JudgeListener& listener, const std::string& connection_id, const Json& message) {
  std::lock_guard lock(listener.mutex);
  auto fill = message.is_object() ? message.find("fillState") : message.end();
  // Only a boolean true "fillState" on an object counts, and for it only "requestID" and "message"
  // are read, while the tables come from the listener. So {"fillState":true,"requestID":"r1"}
  // becomes a judgeState for r1 with empty text.
  if (message.is_object() && fill != message.end() && fill->is_boolean() && fill->get<bool>()) {
    std::optional<std::string> request_id;
    if (auto r = message.find("requestID"); r != message.end() && r->is_string()) {
      request_id = r->get<std::string>();
    }
    std::string text;
    if (auto t = message.find("message"); t != message.end() && t->is_string()) text = t->get<std::string>();
    send_to_judge(listener, connection_id,
                  judge_state_message(listener, request_id,
                                      judge_connection_tables(listener, connection_id), text));
    return;
  }
  send_to_judge(listener, connection_id, message);
}

void send_snapshot_to_judges(JudgeListener& listener) {
  std::lock_guard lock(listener.mutex);
  JudgeStateWriter writer(listener);
  // One writer serves the whole pass; unapproved connections get nothing.
  for (const JudgeConnection& c : listener.connections) {
    if (!c.approved) continue;
    send_text_to_judge(listener, c.connection_id,
                       writer.write(std::nullopt, c.tables, "Varnock updated the tournament."));
  }
}

}  // namespace varnock::judge_listener
