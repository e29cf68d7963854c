#pragma once
// The judge side's records: one JudgeListener per advertised event (its joined devices, the inbox
// waiting for the page, the way back to each connection and the organizer's memory of devices),
// and the process-wide JudgeRegistry of the tournament snapshot each event last gave.
//
// Lock order: the Wi-Fi registry's lock, then a JudgeListener's lock, then the JudgeRegistry's
// lock; the JudgeRegistry lock is never held while another is taken.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "local_network/device_connection.h"

namespace varnock::judge_listener {

using local_network::JudgeHandler;
using local_network::JudgeOutcome;
using local_network::JudgeOutgoing;
using local_network::JudgeSender;
using local_network::OutgoingQueue;

using TableNumbers = std::vector<std::int64_t>;

// One joined judge device.
struct JudgeConnection {
  std::string connection_id;
  std::string device_id;
  std::string judge_name;
  std::string device_name;
  std::string platform;
  std::string app_version;
  TableNumbers tables;  // empty: every table
  std::optional<std::string> ostrel_email;
  std::optional<std::string> ostrel_player_id;
  std::optional<std::string> ostrel_user_id;
  bool approved = false;
  // Fingerprint of the channel key the device joined with; approval is remembered with it.
  std::string device_key;
};

// What the organizer decided about a device id, kept across connections. The key binds the memory
// to the device that was approved or assigned, not to whoever claims its id later.
struct RememberedTables {
  std::string device_key;
  TableNumbers tables;
};

// The judge side of one event. `mutex` guards every field; the operations below that take a
// `JudgeListener&` expect the caller to hold it.
class JudgeListener final : public JudgeHandler {
 public:
  JudgeListener(std::string event_id, std::string event_name);

  // JudgeHandler (judge_connection.cpp).
  void on_judge_connected(const std::string& connection_id, JudgeSender sender) override;
  JudgeOutcome on_judge_message(const std::string& connection_id, const Json& request,
                                const std::string& device_key) override;
  void on_judge_disconnected(const std::string& connection_id) override;

  mutable std::mutex mutex;
  const std::string event_id;
  const std::string event_name;
  std::vector<JudgeConnection> connections;  // in join order
  // Oldest first, each item as its compact JSON text; inbox_bytes is their total length.
  std::vector<std::string> inbox;
  std::size_t inbox_bytes = 0;
  std::unordered_map<std::string, JudgeSender> senders;
  std::unordered_map<std::string, std::string> approved_devices;  // device id -> device key
  std::unordered_map<std::string, RememberedTables> device_tables;
  bool accepting = false;
  // Requests dropped on a full inbox, per connection, not yet written to the diagnostic line.
  struct DroppedNote {
    std::size_t unreported = 0;
    std::chrono::steady_clock::time_point last_line{};
    bool any_line = false;
  };
  std::unordered_map<std::string, DroppedNote> dropped;
};

std::shared_ptr<JudgeListener> new_judge_listener(std::string event_id, std::string event_name);

// Takes the lock. Switching off drops every joined device: approved ones leave a disconnect item,
// all get the close signal; the device memory stays.
void set_accepting_judges(JudgeListener& listener, bool on);
// Takes the lock; the whole inbox, oldest first, leaving it empty (read back outside the lock).
std::vector<Json> take_judge_inbox(JudgeListener& listener);

// The following expect the listener's lock to be held.
void queue_judge_disconnect(JudgeListener& listener, const std::string& connection_id);
// Appends one item's compact text, counting its bytes.
void append_inbox_text(JudgeListener& listener, std::string item_text);
// Hands the message to the connection's channel; dropped silently when the connection is gone.
void send_to_judge(JudgeListener& listener, const std::string& connection_id, Json message);
// The same for a message already written as compact JSON text.
void send_text_to_judge(JudgeListener& listener, const std::string& connection_id, std::string text);
// Sends the close signal when the connection still has a channel.
void close_judge_connection(JudgeListener& listener, const std::string& connection_id);
TableNumbers judge_connection_tables(const JudgeListener& listener, const std::string& connection_id);
JudgeConnection* find_judge_connection(JudgeListener& listener, const std::string& connection_id);

// The JudgeRegistry. Snapshots are kept immutable and shared, so a reader's copy is the pointer.
using JudgeSnapshot = std::shared_ptr<const Json>;
void store_judge_snapshot(const std::string& event_id, Json snapshot);
// None when the event never had a snapshot.
JudgeSnapshot find_judge_snapshot(const std::string& event_id);

}  // namespace varnock::judge_listener
