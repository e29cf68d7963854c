#include "judge_listener/judge_connection.h"

#include <cstdint>
#include <cstdio>

#include "judge_listener/judge_limits.h"
#include "judge_listener/judge_messages.h"
#include "judge_listener/judge_registry.h"

namespace varnock::judge_listener {
namespace {

constexpr const char* kVersionRefusal = "This version of Mirrel cannot join the active Varnock tournament.";
constexpr const char* kNotAccepting = "Varnock is not accepting judges.";
constexpr const char* kNotApproved = "Varnock has not approved this Judge.";

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;  // stray byte: counted alone so the walk always advances
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    case 4:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    default: return b(0);
  }
}

// The start of the character that ends at `end` (exclusive).
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

bool has_judge_prefix(const std::string& type) {
  return type.size() >= 5 && type.compare(0, 5, "judge") == 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(s[begin]));
    if (begin + len > s.size() || !is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = previous_start(s, end);
    if (start < begin || !is_white_space(decode_at(s, start, end - start))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view cut_to_characters(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < s.size(); ++n) {
    i += sequence_length(static_cast<unsigned char>(s[i]));
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string required_string_field(const Json& value, std::string_view name, std::size_t limit) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return {};
  return std::string(cut_to_characters(trim_white_space(it->get_ref<const std::string&>()), limit));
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
    ++dropped_requests;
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
