#include "judge_listener/judge_connection.h"

#include <cstdint>
#include <cstdio>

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
  return type.size() >= 5 && type.compare(0, 5, "judge") == 0;
}

}  // namespace

std::string required_string_field(const Json& value, std::string_view name, std::size_t limit) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return {};
  return local_network::cut_utf8_chars(
      local_network::trim_unicode_white_space(it->get_ref<const std::string&>()), limit);
}

std::optional<std::string> optional_string_field(const Json& value, std::string_view name,
                                                 std::size_t limit) {
  std::string text = required_string_field(value, name, limit);
  if (text.empty()) return std::nullopt;
  return text;
}

void JudgeListener::on_judge_connected(const std::string& connection_id, JudgeSender sender) {
  JudgeSender released;  // an older channel under the same id goes once the lock is released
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

  std::lock_guard lock(mutex);
  if (type == "joinAsJudge") {
    std::string request_id = required_string_field(request, "requestID", 100);
    std::string judge_name = required_string_field(request, "judgeName", 80);
    auto version = request.find("protocolVersion");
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
      known = approved != approved_devices.end() && approved->second == key;
      auto stored = device_tables.find(device_id);
      if (stored != device_tables.end() && stored->second.device_key == key) {
        tables = stored->second.tables;
      }
    }
    // A rejoin of the same device replaces its record; a device claiming the id with another key
    // is a newcomer and leaves the record of the device that owns the id alone.
    std::erase_if(connections, [&](const JudgeConnection& c) {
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

  if (!has_judge_prefix(type)) return JudgeOutcome::not_handled();
  const JudgeConnection* judge = nullptr;
  for (const JudgeConnection& c : connections) {
    if (c.connection_id == connection_id && c.approved) {
      judge = &c;
      break;
    }
  }
  if (!judge) {
    if (type == "judgeAuthoritativeTimerState") return JudgeOutcome::no_reply();
    return JudgeOutcome::make_reply(judge_message("judgeRequestRejected",
                                                  required_string_field(request, "requestID", 100),
                                                  false, false, std::nullopt, kNotApproved));
  }
  if (inbox.size() >= kJudgeInboxLimit) {
    std::fprintf(stderr,
                 "judges: the inbox of event %s is full (%zu requests); a request from connection "
                 "%s was dropped\n",
                 event_id.c_str(), kJudgeInboxLimit, connection_id.c_str());
    return JudgeOutcome::no_reply();
  }
  inbox.push_back(Json{
      {"eventId", event_id},
      {"connectionId", connection_id},
      {"judge", Json{{"approved", true},
                     {"tables", judge->tables},
                     {"name", judge->judge_name},
                     {"deviceId", judge->device_id}}},
      {"request", request},
  });
  return JudgeOutcome::no_reply();
}

void JudgeListener::on_judge_disconnected(const std::string& connection_id) {
  JudgeSender released;
  std::lock_guard lock(mutex);
  if (auto it = senders.find(connection_id); it != senders.end()) {
    released = std::move(it->second);
    senders.erase(it);
  }
  bool was_approved = false;
  for (const JudgeConnection& c : connections) {
    if (c.connection_id == connection_id && c.approved) was_approved = true;
  }
  std::erase_if(connections, [&](const JudgeConnection& c) { return c.connection_id == connection_id; });
  if (was_approved) queue_judge_disconnect(*this, connection_id);
}

}  // namespace varnock::judge_listener
