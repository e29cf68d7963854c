/*
 * Keeps the judge side's per-event state and the process-wide map from event id to the last stored
 * tournament snapshot. The JudgeListener operations read and change its fields under its mutex,
 * which set_accepting_judges and take_judge_inbox take themselves and the others expect held.
 * Inbox items are stored as compact JSON text and parsed back when the page takes them. Snapshots
 * live in a separate table with its own mutex and are handed out as shared pointers to immutable
 * Json.
 */
#include "judge_listener/judge_registry.h"

#include "judge_listener/judge_limits.h"

namespace varnock::judge_listener {
namespace {

struct SnapshotTable {
  std::mutex mutex;
  std::unordered_map<std::string, JudgeSnapshot> snapshots;
};

SnapshotTable& snapshot_table() {
  static SnapshotTable* table = new SnapshotTable();  // lives until the process ends
  return *table;
}

}  // namespace

JudgeListener::JudgeListener(std::string id, std::string name)
    : event_id(std::move(id)), event_name(std::move(name)) {}

std::shared_ptr<JudgeListener> new_judge_listener(std::string event_id, std::string event_name) {
  return std::make_shared<JudgeListener>(std::move(event_id), std::move(event_name));
}

void set_accepting_judges(JudgeListener& listener, bool on) {
  std::lock_guard lock(listener.mutex);
  listener.accepting = on;
  if (on) return;
  // Connections are moved out first, so the list is already empty when disconnects are queued and
  // closes sent; only approved devices leave a disconnect item.
  std::vector<JudgeConnection> taken;
  taken.swap(listener.connections);
  for (const JudgeConnection& c : taken) {
    if (c.approved) queue_judge_disconnect(listener, c.connection_id);
  }
  // The senders stay until each connection reports its end; it then finds no record.
  for (const JudgeConnection& c : taken) close_judge_connection(listener, c.connection_id);
}

std::vector<Json> take_judge_inbox(JudgeListener& listener) {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(listener.mutex);
    // Swapping under the lock and parsing afterwards keeps JSON parsing out of the listener's
    // lock; inbox_bytes resets together with the emptied inbox.
    texts.swap(listener.inbox);
    listener.inbox_bytes = 0;
  }
  std::vector<Json> items;
  items.reserve(texts.size());
  for (std::string& text : texts) {
    // Written by append_inbox_text from JSON values, so it always reads back.
    items.push_back(Json::parse(text));
    // Each text is freed as soon as it is parsed, so a text and its Json are not both held for the
    // whole inbox.
    std::string().swap(text);
  }
  return items;
}

void append_inbox_text(JudgeListener& listener, std::string item_text) {
  // No limit is checked here, so queue_judge_disconnect's items are always added and still
  // counted.
  listener.inbox_bytes += item_text.size();
  listener.inbox.push_back(std::move(item_text));
}

void queue_judge_disconnect(JudgeListener& listener, const std::string& connection_id) {
  // Shaped like a device request item: the event, the connection, a judge marked unapproved and a
  // judgeDisconnected request.
  append_inbox_text(listener, to_json_text(Json{
                                  {"eventId", listener.event_id},
                                  {"connectionId", connection_id},
                                  {"judge", Json{{"approved", false}}},
                                  {"request", Json{{"protocolVersion", kJudgeProtocolVersion},
                                                   {"type", "judgeDisconnected"}}},
                              }));
}

namespace {

void send_item(JudgeListener& listener, const std::string& connection_id, JudgeOutgoing item) {
  auto it = listener.senders.find(connection_id);
  // A connection with no sender entry or a null sender gets nothing, without error.
  if (it == listener.senders.end() || !it->second) return;
  it->second->send(std::move(item));
}

}  // namespace

void send_to_judge(JudgeListener& listener, const std::string& connection_id, Json message) {
  send_item(listener, connection_id, JudgeOutgoing::make_message(std::move(message)));
}

void send_text_to_judge(JudgeListener& listener, const std::string& connection_id, std::string text) {
  send_item(listener, connection_id, JudgeOutgoing::make_text(std::move(text)));
}

void close_judge_connection(JudgeListener& listener, const std::string& connection_id) {
  auto it = listener.senders.find(connection_id);
  if (it != listener.senders.end() && it->second) it->second->send(JudgeOutgoing::close());
}

TableNumbers judge_connection_tables(const JudgeListener& listener,
                                     const std::string& connection_id) {
  // An unknown connection gets the empty list, which for a JudgeConnection means every table.
  for (const JudgeConnection& c : listener.connections) {
    if (c.connection_id == connection_id) return c.tables;
  }
  return {};
}

JudgeConnection* find_judge_connection(JudgeListener& listener, const std::string& connection_id) {
  for (JudgeConnection& c : listener.connections) {
    if (c.connection_id == connection_id) return &c;
  }
  return nullptr;
}

void store_judge_snapshot(const std::string& event_id, Json snapshot) {
  auto shared = std::make_shared<const Json>(std::move(snapshot));
  // `old` is declared before the lock, so it is destroyed after the lock is released, and freeing
  // a large replaced snapshot does not hold the table's mutex; readers that took the previous
  // pointer keep it alive.
  JudgeSnapshot old;  // released after the lock
  SnapshotTable& table = snapshot_table();
  std::lock_guard lock(table.mutex);
  JudgeSnapshot& slot = table.snapshots[event_id];
  old = std::move(slot);
  slot = std::move(shared);
}

JudgeSnapshot find_judge_snapshot(const std::string& event_id) {
  SnapshotTable& table = snapshot_table();
  std::lock_guard lock(table.mutex);
  auto it = table.snapshots.find(event_id);
  // A copy of the shared pointer, null when the event never stored one.
  return it == table.snapshots.end() ? nullptr : it->second;
}

}  // namespace varnock::judge_listener
