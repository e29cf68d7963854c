#pragma once
// One connected device: line framing, the secure channel, the players' "joinTournament" answered
// here, everything else handed to the event's JudgeHandler, and the queue of messages other parts
// of the shell send to this device.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "local_network/secure_channel.h"
#include "local_network/wifi_limits.h"

namespace varnock::local_network {

inline constexpr int kProtocolVersion = 9;

inline constexpr std::string_view kTextUnreadable = "Varnock could not read this Zabrio request.";
inline constexpr std::string_view kTextIncompatible =
    "This app version is not compatible with the active Varnock network.";
inline constexpr std::string_view kTextUnrecognized = "Varnock does not recognize this request.";

// What every connection of a listener reads for each message, under its own lock.
struct AdvertisedSettings {
  struct Values {
    std::string event_name;
    std::string code;
    bool tournament = false;
  };

  explicit AdvertisedSettings(Values v) : values_(std::move(v)) {}
  Values copy() const {
    std::lock_guard<std::mutex> hold(lock_);
    return values_;
  }
  void replace(Values v) {
    std::lock_guard<std::mutex> hold(lock_);
    values_ = std::move(v);
  }
  // For callers that change single members while holding other locks in the house order.
  template <typename F>
  void update(F&& change) {
    std::lock_guard<std::mutex> hold(lock_);
    change(values_);
  }

 private:
  mutable std::mutex lock_;
  Values values_;
};

// An item of a connection's outgoing queue: a message to seal and send (held as its compact JSON
// text, which is what the queue's byte bound counts), or the close signal.
struct JudgeOutgoing {
  enum class Kind { Message, Close };
  Kind kind = Kind::Message;
  std::string text;

  static JudgeOutgoing make_message(const Json& m) { return {Kind::Message, to_json_text(m)}; }
  // A message already written as compact JSON (texts shared by many judges are written once).
  static JudgeOutgoing make_text(std::string compact_json) { return {Kind::Message, std::move(compact_json)}; }
  static JudgeOutgoing close() { return {Kind::Close, {}}; }
};

// FIFO with many senders and the one connection reading it. Sending never blocks. Messages are
// bounded by kMaxOutgoingBytes together, counted from their send until the connection has written
// them (take_all hands them over still counted; written() lets them go): the send that would pass
// it drops everything queued and marks the queue overflowed, on which the connection ends through
// its usual clean-up (a write in progress gives way within one read wait).
//
// The queue holds no descriptor: a send wakes the connection's thread with a signal that the
// thread only accepts while it waits for its socket, so a connection costs one descriptor.
class OutgoingQueue {
 public:
  OutgoingQueue() = default;
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  // False when the item is dropped: the connection has ended, or the queue overflowed.
  bool send(JudgeOutgoing item);
  // Everything queued, oldest first; clears the pending wake-up. The messages stay counted until
  // written() is called for them.
  std::deque<JudgeOutgoing> take_all();
  // A message of take_all's has been written (or dropped with the connection).
  void written(std::size_t bytes);
  // The oldest item, no longer counted.
  std::optional<JudgeOutgoing> try_take();
  bool empty() const;
  bool overflowed() const { return overflowed_.load(); }
  // Queued and being written.
  std::size_t queued_bytes() const;
  // The calling thread becomes the one woken by sends, until close_receiver.
  void attach_receiver();
  void close_receiver();

 private:
  mutable std::mutex lock_;
  std::deque<JudgeOutgoing> items_;
  std::size_t bytes_ = 0;
  std::atomic<bool> overflowed_{false};
  bool receiver_gone_ = false;
  bool has_receiver_ = false;
  bool wake_pending_ = false;
  pthread_t receiver_{};
};

// The signal that wakes a connection's thread (blocked outside its socket wait).
int connection_wake_signal();

// The sending end handed to the judge side.
using JudgeSender = std::shared_ptr<OutgoingQueue>;

struct JudgeOutcome {
  enum class Kind { Reply, NoReply, NotHandled };
  Kind kind = Kind::NotHandled;
  Json reply;

  static JudgeOutcome make_reply(Json r) { return {Kind::Reply, std::move(r)}; }
  static JudgeOutcome no_reply() { return {Kind::NoReply, nullptr}; }
  static JudgeOutcome not_handled() { return {Kind::NotHandled, nullptr}; }
};

// What the connection tells the judge side; every call is made without any connection lock held.
class JudgeHandler {
 public:
  virtual ~JudgeHandler() = default;
  // Once, before anything is read.
  virtual void on_judge_connected(const std::string& connection_id, JudgeSender sender) = 0;
  // For every request the connection does not answer itself. `device_key` is the lower-case hex
  // SHA-256 of the device's channel public key, so approvals can be bound to the device's key.
  virtual JudgeOutcome on_judge_message(const std::string& connection_id, const Json& request,
                                        const std::string& device_key) = 0;
  // Once, after the socket is closed, however the connection ended.
  virtual void on_judge_disconnected(const std::string& connection_id) = 0;
};

// What a listener hands to each of its connections.
struct ConnectionContext {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<const ListenerKey> listener_key;
  std::shared_ptr<const std::string> network_session_id;
  std::shared_ptr<AdvertisedSettings> settings;
  std::shared_ptr<JudgeHandler> handler;  // may be empty
};

Json request_rejected_reply(std::string_view message);
Json join_rejected_reply(const AdvertisedSettings::Values& settings, const std::string& request_id);

// The reply the connection gives one opened plaintext itself; none when the request is the
// handler's, and `request` then holds it read.
std::optional<Json> own_reply(std::string_view plaintext, const AdvertisedSettings& settings, bool has_handler,
                              Json& request);
// The reply to a request of the handler's; none when nothing is to be sent.
std::optional<Json> handler_reply(JudgeHandler& handler, const Json& request, const std::string& connection_id,
                                  const std::string& device_key);
// The reply to one opened plaintext; none when nothing is to be sent.
std::optional<Json> dispatch_request(std::string_view plaintext, const std::string& connection_id,
                                     const AdvertisedSettings& settings, JudgeHandler* handler,
                                     const std::string& device_key);

// The bytes that unfinished lines hold in all the connections it serves together (the process's
// own by default), so that many connections each within their own bound cannot hold the memory.
class PendingLineBudget {
 public:
  explicit PendingLineBudget(std::size_t limit) : limit_(limit) {}
  PendingLineBudget(const PendingLineBudget&) = delete;
  PendingLineBudget& operator=(const PendingLineBudget&) = delete;
  // False, taking nothing, when the total would pass the limit.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes); }
  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  std::atomic<std::size_t> held_{0};
  const std::size_t limit_;
};

// kMaxPendingBytesInAll, for every connection of the process.
PendingLineBudget& process_line_budget();

// Splits complete lines off the front of `pending`; bytes after the last line feed stay. While it
// holds an unfinished line, its buffer counts against the budget.
class LineFramer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineFramer(PendingLineBudget& budget = process_line_budget()) : budget_(budget) {}
  ~LineFramer() { budget_.give_back(charged_); }
  LineFramer(const LineFramer&) = delete;
  LineFramer& operator=(const LineFramer&) = delete;

  // False when more than kMaxPendingBytes are pending after the append, or when the unfinished
  // line it leaves would pass the budget.
  bool append(const char* data, std::size_t size);
  std::optional<std::string> next_line();
  std::size_t pending_bytes() const { return pending_.size() - start_; }
  // True once a line begun has been waiting for its end longer than kLineLimit.
  bool line_overdue(Clock::time_point now) const {
    return line_started_ && now - *line_started_ > kLineLimit;
  }
  std::size_t capacity() const { return pending_.capacity(); }
  std::size_t charged() const { return charged_; }

 private:
  bool charge(std::size_t bytes);
  void settle();

  PendingLineBudget& budget_;
  std::string pending_;
  std::size_t start_ = 0;
  std::size_t scan_from_ = 0;
  std::size_t charged_ = 0;
  std::optional<Clock::time_point> line_started_;
};

// One device's connection from its acceptance to its end. A listener's connection worker drives it
// among many others without waiting (on_readable) for as long as it needs nothing that can wait: its
// handshake, and requests the connection answers itself (a player's join). A request for the
// handler, a queued item or a reply the socket cannot take at once moves it to a thread of its own
// (serve). Dropping it before it was served ends it: socket closed, handler told.
class DeviceConnection {
 public:
  enum class Progress { Waiting, NeedsThread, Ended };

  // Takes ownership of the (non-blocking) socket and tells the handler of the connection.
  DeviceConnection(int socket_fd, ConnectionContext context);
  ~DeviceConnection();
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  int socket() const { return fd_; }
  // Reads once what the socket holds, without waiting, into `buffer`, and answers what it can.
  Progress on_readable(char* buffer, std::size_t size);
  // What the worker's periodic look finds: Ended on a stop, the handshake limit or an overflowed
  // queue; NeedsThread once the channel is open and something is queued.
  Progress look();
  // Runs the connection to its end on the calling thread, beginning with what the worker left.
  void serve();

 private:
  bool send_now(std::string_view data);
  bool handle_line(std::string& line);
  void end();

  int fd_;
  ConnectionContext ctx_;
  std::string id_;
  std::shared_ptr<OutgoingQueue> queue_;
  std::chrono::steady_clock::time_point started_;
  SecureSession session_;
  LineFramer framer_;
  std::string device_key_;
  std::string outgoing_;
  std::string unsent_;               // the part of a reply the socket could not take at once
  std::optional<Json> for_handler_;  // a request read by the worker that goes to the handler
  bool ended_ = false;
};

}  // namespace varnock::local_network
