/*
 * Handles judge devices on a listener: registering each connection's sender, joins, judge requests
 * and disconnects, all sharing the listener's state under its mutex. A "joinAsJudge" request
 * creates or replaces the connection's record. It restores approval and tables only when the
 * stored device key matches. Other requests whose type starts with "judge" are taken only from
 * approved connections, wrapped with the judge's identity and queued in an inbox bounded by count
 * and bytes. Overflow drops them and writes rate-limited notes to stderr. A disconnect clears the
 * connection's sender, record and pending drop count.
 */
#include "judge_listener/judge_connection.h"

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <utility>

#include "judge_listener/judge_limits.h"
#include "judge_listener/judge_messages.h"
#include "judge_listener/judge_registry.h"
#include "local_network/wifi_registry.h"

namespace varnock::judge_listener {
namespace {

constexpr const char* kVersionRefusal = "This version of Mirrel cannot join the active Varnock tournament.";
constexpr const char* kNotAccepting = "Varnock is not accepting judges.";
constexpr const char* kNotApproved = "Varnock has not approved this Judge.";

bool has_judge_prefix(const std::string& type) {
  // The match is case-sensitive: "judgeScore" matches, "JudgeScore" does not, and "joinAsJudge"
  // never does, so joins take their own branch.
  return type.size() >= 5 && type.compare(0, 5, "judge") == 0;
}

// One drop noted under the listener's lock; answers the count to write now, or none while the
// connection's last line is younger than the interval.
std::optional<std::size_t> note_dropped(JudgeListener& listener, const std::string& connection_id) {
  // operator[] creates the note on a connection's first drop; the caller holds the lock.
  JudgeListener::DroppedNote& note = listener.dropped[connection_id];
  ++note.unreported;
  const auto now = std::chrono::steady_clock::now();
  // The first drop is written at once. Later drops inside the interval only count, and the next
  // drop after it writes the whole count. So drops at 0, shortly after, and past the interval give
  // 1, none, 2.
  if (note.any_line && now - note.last_line < kDroppedNoteInterval) return std::nullopt;
  note.any_line = true;
  note.last_line = now;
  return std::exchange(note.unreported, 0);
}

// Written with no lock held.
void write_dropped_line(const std::string& event_id, const std::string& connection_id, std::size_t count) {
  std::fprintf(stderr,
               "judges: the inbox of event %s is full (%zu requests or %zu bytes); %zu request(s) from "
               "connection %s dropped\n",
               event_id.c_str(), kJudgeInboxLimit, kJudgeInboxMaxBytes, count, connection_id.c_str());
}

}  // namespace

std::string required_string_field(const Json& value, std::string_view name, std::size_t limit) {
  // A non-object, a missing member and a non-string all give "". Trimming runs before the cut, so
  // a value of only white space is also "".
  if (!value.is_object()) return {};
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return {};
  return local_network::cut_utf8_chars(
      local_network::trim_unicode_white_space(it->get_ref<const std::string&>()), limit);
}

std::optional<std::string> optional_string_field(const Json& value, std::string_view name,
                                                 std::size_t limit) {
  std::string text = required_string_field(value, name, limit);
  // Absent and blank members both become none.
  if (text.empty()) return std::nullopt;
  return text;
}

void JudgeListener::on_judge_connected(const std::string& connection_id, JudgeSender sender) {
  JudgeSender released;  // an older channel under the same id goes once the lock is released
  // Locals are destroyed in reverse order, so the guard releases the mutex before released
  // destroys the old sender.
  std::lock_guard lock(mutex);
  JudgeSender& slot = senders[connection_id];
  released = std::move(slot);
  slot = std::move(sender);
}

JudgeOutcome JudgeListener::on_judge_message(const std::string& connection_id, const Json& request,
                                             const std::string& device_key) {
  if (!request.is_object()) return JudgeOutcome::not_handled();
  auto type_member = request.find("type");
  if (type_member == request.end() || !type_member->is_string()) return JudgeOutcome::not_handled();
  const std::string& type = type_member->get_ref<const std::string&>();
  // A judge request's text is made before the lock is taken; the inbox keeps only that.
  std::string request_text;
  // Only requests that can reach the inbox are serialized; joins and other types are not.
  if (type != "joinAsJudge" && has_judge_prefix(type)) request_text = to_json_text(request);

  std::unique_lock lock(mutex);
  if (type == "joinAsJudge") {
    std::string request_id = required_string_field(request, "requestID", 100);
    std::string judge_name = required_string_field(request, "judgeName", 80);
    auto version = request.find("protocolVersion");
    // The version must be an integer member equal to kJudgeProtocolVersion. An empty name after
    // trimming gets the same refusal.
    bool version_ok = version != request.end() && version->is_number_integer() &&
                      *version == kJudgeProtocolVersion;
    if (!version_ok || judge_name.empty()) {
      return JudgeOutcome::make_reply(
          judge_message("judgeRejected", request_id, false, false, std::nullopt, kVersionRefusal));
    }
    if (!accepting) {
      return JudgeOutcome::make_reply(
          judge_message("judgeRejected", request_id, false, false, std::nullopt, kNotAccepting));
    }
    std::string device_id = required_string_field(request, "deviceID", 100);
    const std::string& key = device_key;
    // An empty id is nobody's: it is never remembered, so it never matches.
    bool known = false;
    TableNumbers tables;
    if (!device_id.empty()) {
      auto approved = approved_devices.find(device_id);
      // Approval is restored only when the stored key equals this device's key; a matching id
      // alone yields a pending record.
      known = approved != approved_devices.end() && approved->second == key;
      auto stored = device_tables.find(device_id);
      if (stored != device_tables.end() && stored->second.device_key == key) {
        tables = stored->second.tables;
      }
    }
    // A rejoin of the same device replaces its record; a device claiming the id with another key
    // is a newcomer and leaves the record of the device that owns the id alone.
    std::erase_if(connections, [&](const JudgeConnection& c) {
      // This removes the connection's earlier record and any record with the same id and key, so a
      // device that reconnects on a new connection keeps one record.
      return c.connection_id == connection_id ||
             (!device_id.empty() && c.device_id == device_id && c.device_key == key);
    });
    JudgeConnection record;
    record.connection_id = connection_id;
    record.device_id = device_id;
    record.judge_name = judge_name;
    record.ostrel_email = optional_string_field(request, "ostrelEmail", 254);
    record.ostrel_player_id = optional_string_field(request, "ostrelPlayerID", 64);
    record.ostrel_user_id = optional_string_field(request, "ostrelUserID", 100);
    record.device_name = required_string_field(request, "deviceName", 80);
    record.platform = required_string_field(request, "platform", 30);
    record.app_version = required_string_field(request, "appVersion", 30);
    record.tables = std::move(tables);
    // A known device is approved at once and answered with its current state; others wait for the
    // organizer's approve command.
    record.approved = known;
    record.device_key = std::move(key);
    connections.push_back(std::move(record));
    if (known) {
      return JudgeOutcome::make_reply(judge_state_message(
          *this, request_id, judge_connection_tables(*this, connection_id),
          "Reconnected to " + event_name + "."));
    }
    return JudgeOutcome::make_reply(judge_message(
        "judgeAwaitingApproval", request_id, true, false, JudgeTournament{event_id, event_name},
        "Connected to " + event_name + ". Waiting for approval in Varnock."));
  }

  // Any other type without the "judge" prefix is reported as not handled.
  if (!has_judge_prefix(type)) return JudgeOutcome::not_handled();
  const JudgeConnection* judge = nullptr;
  for (const JudgeConnection& c : connections) {
    if (c.connection_id == connection_id && c.approved) {
      judge = &c;
      break;
    }
  }
  if (!judge) {
    // Timer states from unapproved connections are dropped silently; other requests get a
    // rejection echoing their requestID.
    if (type == "judgeAuthoritativeTimerState") return JudgeOutcome::no_reply();
    return JudgeOutcome::make_reply(judge_message("judgeRequestRejected",
                                                  required_string_field(request, "requestID", 100),
                                                  false, false, std::nullopt, kNotApproved));
  }
  // Members in byte-wise order, as every JSON value the shell writes.
  std::string item = "{\"connectionId\":" + to_json_text(Json(connection_id)) +
                     ",\"eventId\":" + to_json_text(Json(event_id)) + ",\"judge\":" +
                     to_json_text(Json{{"approved", true},
                                       {"tables", judge->tables},
                                       {"name", judge->judge_name},
                                       {"deviceId", judge->device_id}}) +
                     ",\"request\":" + request_text + "}";
  // inbox_bytes is clamped to the limit before subtracting, so the unsigned difference cannot
  // wrap. For example, were the byte limit 1000 with 900 bytes queued, a 150-byte item is dropped
  // because only 100 remain.
  if (inbox.size() >= kJudgeInboxLimit || item.size() > kJudgeInboxMaxBytes - std::min(inbox_bytes, kJudgeInboxMaxBytes)) {
    std::optional<std::size_t> report = note_dropped(*this, connection_id);
    // The lock is released before writing to stderr, as write_dropped_line requires.
    lock.unlock();
    if (report) write_dropped_line(event_id, connection_id, *report);
    return JudgeOutcome::no_reply();
  }
  // The item is appended while the lock is still held; the device gets no reply here.
  append_inbox_text(*this, std::move(item));
  return JudgeOutcome::no_reply();
}

void JudgeListener::on_judge_disconnected(const std::string& connection_id) {
  JudgeSender released;
  std::size_t unreported = 0;
  std::unique_lock lock(mutex);
  // Drops counted but not yet written are taken out here and written after unlocking, so none go
  // unreported.
  if (auto it = dropped.find(connection_id); it != dropped.end()) {
    unreported = it->second.unreported;
    dropped.erase(it);
  }
  if (auto it = senders.find(connection_id); it != senders.end()) {
    released = std::move(it->second);
    senders.erase(it);
  }
  bool was_approved = false;
  for (const JudgeConnection& c : connections) {
    if (c.connection_id == connection_id && c.approved) was_approved = true;
  }
  std::erase_if(connections, [&](const JudgeConnection& c) { return c.connection_id == connection_id; });
  // Only an approved connection's loss is queued for the engine; a pending one simply disappears.
  if (was_approved) queue_judge_disconnect(*this, connection_id);
  lock.unlock();
  if (unreported > 0) write_dropped_line(event_id, connection_id, unreported);
}

}  // namespace varnock::judge_listener
