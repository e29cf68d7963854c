#include "local_network/device_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace varnock::local_network {
namespace {

using Clock = std::chrono::steady_clock;

bool is_integer(const Json& v, std::int64_t expected) {
  if (v.is_number_integer()) return v.get<std::int64_t>() == expected;
  if (v.is_number_unsigned()) return expected >= 0 && v.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  return false;
}

// Writes all of `data`, bounded by kWriteLimit overall and ending early on the stop flag or an
// overflow of the connection's queue. The send never raises SIGPIPE: a reset peer is an ordinary
// failure.
bool write_all(int fd, std::string_view data, const std::atomic<bool>& stop, const OutgoingQueue& queue) {
  const auto deadline = Clock::now() + kWriteLimit;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (stop.load() || queue.overflowed()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int wait = static_cast<int>(std::min(left, kReadWait).count());
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return false;
  }
  return true;
}

// `line` is the connection's one outgoing buffer, reused for every envelope.
bool send_sealed(int fd, SecureSession& session, std::string_view text, std::string& line,
                 const std::atomic<bool>& stop, const OutgoingQueue& queue) {
  if (!seal_message_into(session, text, line)) {
    // Ending the connection is all the device learns; a judge whose view outgrew the limit would
    // otherwise reconnect and be dropped again on every snapshot without a trace.
    if (text.size() > kMaxPlaintext) {
      std::fprintf(stderr, "judges: a message of %zu bytes is over the %zu-byte limit; the connection ends\n",
                   text.size(), kMaxPlaintext);
    }
    return false;
  }
  line.push_back('\n');
  return write_all(fd, line, stop, queue);
}

void ignore_signal(int) {}

}  // namespace

// ---- outgoing queue ----

int connection_wake_signal() {
  // Installed once; the handler does nothing: the signal only ends the connection's socket wait.
  static const int signal_number = [] {
    const int number = SIGRTMIN + 5;
    struct sigaction action{};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
    return number;
  }();
  return signal_number;
}

bool OutgoingQueue::send(JudgeOutgoing item) {
  std::lock_guard<std::mutex> hold(lock_);
  if (receiver_gone_ || overflowed_.load()) return false;
  if (item.kind == JudgeOutgoing::Kind::Message) {
    if (item.text.size() > kMaxOutgoingBytes - bytes_) {
      overflowed_.store(true);
      for (const JudgeOutgoing& dropped : items_) bytes_ -= dropped.text.size();
      items_.clear();
    } else {
      bytes_ += item.text.size();
      items_.push_back(std::move(item));
    }
  } else {
    items_.push_back(std::move(item));
  }
  // The thread is alive until it closes the receiver, which takes this lock; one signal waits at
  // a time, so a burst of sends cannot use up the process's queued signals.
  if (has_receiver_ && !wake_pending_) {
    wake_pending_ = true;
    ::pthread_kill(receiver_, connection_wake_signal());
  }
  return !overflowed_.load();
}

std::deque<JudgeOutgoing> OutgoingQueue::take_all() {
  std::deque<JudgeOutgoing> taken;
  std::lock_guard<std::mutex> hold(lock_);
  wake_pending_ = false;
  taken.swap(items_);
  return taken;
}

void OutgoingQueue::written(std::size_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  bytes_ -= std::min(bytes, bytes_);
}

std::optional<JudgeOutgoing> OutgoingQueue::try_take() {
  std::lock_guard<std::mutex> hold(lock_);
  if (items_.empty()) return std::nullopt;
  JudgeOutgoing item = std::move(items_.front());
  items_.pop_front();
  bytes_ -= item.text.size();
  return item;
}

bool OutgoingQueue::empty() const {
  std::lock_guard<std::mutex> hold(lock_);
  return items_.empty();
}

std::size_t OutgoingQueue::queued_bytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return bytes_;
}

void OutgoingQueue::attach_receiver() {
  std::lock_guard<std::mutex> hold(lock_);
  receiver_ = ::pthread_self();
  has_receiver_ = true;
}

void OutgoingQueue::close_receiver() {
  std::lock_guard<std::mutex> hold(lock_);
  receiver_gone_ = true;
  has_receiver_ = false;
  items_.clear();
  bytes_ = 0;
}

// ---- framing ----

bool PendingLineBudget::take(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    if (bytes > limit_ - std::min(held, limit_)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

PendingLineBudget& process_line_budget() {
  static PendingLineBudget budget(kMaxPendingBytesInAll);
  return budget;
}

bool LineFramer::charge(std::size_t bytes) {
  // Most reads end their lines and hold nothing: the shared count is not touched for them.
  if (bytes == charged_) return true;
  if (bytes > charged_) {
    if (!budget_.take(bytes - charged_)) return false;
  } else {
    budget_.give_back(charged_ - bytes);
  }
  charged_ = bytes;
  return true;
}

bool LineFramer::append(const char* data, std::size_t size) {
  if (size == 0) return true;
  if (start_ > 0 && start_ >= pending_.size() / 2) {
    pending_.erase(0, start_);
    scan_from_ -= start_;
    start_ = 0;
  }
  if (pending_bytes() + size > kMaxPendingBytes) return false;
  const bool had_unfinished = pending_bytes() > 0 && pending_.back() != '\n';
  const bool ends_a_line = std::memchr(data, '\n', size) != nullptr;
  pending_.append(data, size);
  if (data[size - 1] == '\n') {
    // Every line ends here and is taken off before the next read; nothing is left waiting.
    line_started_.reset();
    return true;
  }
  if (ends_a_line || !had_unfinished) line_started_ = Clock::now();
  return charge(pending_.capacity());
}

std::optional<std::string> LineFramer::next_line() {
  const auto pos = pending_.find('\n', std::max(start_, scan_from_));
  if (pos == std::string::npos) {
    scan_from_ = pending_.size();
    settle();
    return std::nullopt;
  }
  std::string line = pending_.substr(start_, pos - start_);
  start_ = pos + 1;
  scan_from_ = start_;
  if (start_ == pending_.size()) settle();
  return line;
}

// Once the complete lines are taken: the buffer keeps only the unfinished line, and gives back
// what it no longer needs.
void LineFramer::settle() {
  if (start_ == pending_.size()) {
    if (pending_.capacity() > kKeptLineCapacity) {
      std::string().swap(pending_);
    } else {
      pending_.clear();
    }
    start_ = scan_from_ = 0;
    charge(0);
    return;
  }
  if (start_ > 0) {
    pending_.erase(0, start_);
    scan_from_ -= start_;
    start_ = 0;
  }
  if (pending_.capacity() > 2 * std::max(pending_.size(), kKeptLineCapacity)) pending_.shrink_to_fit();
  // Never more than what append charged: this only gives back.
  charge(std::min(charged_, pending_.capacity()));
}

// ---- requests ----

Json request_rejected_reply(std::string_view message) {
  return Json{{"accepted", false},
              {"message", std::string(message)},
              {"protocolVersion", kProtocolVersion},
              {"requestID", ""},
              {"type", "requestRejected"}};
}

Json join_rejected_reply(const AdvertisedSettings::Values& settings, const std::string& request_id) {
  Json reply{{"accepted", false},
             {"protocolVersion", kProtocolVersion},
             {"requestID", request_id},
             {"tournamentName", settings.event_name},
             {"type", "joinRejected"},
             {"zabrioConnectionMode", "ostrel"}};
  if (settings.tournament) {
    reply["message"] = "This tournament runs in Online mode. Enter the code shown on Varnock.";
    reply["varnockSessionCode"] = settings.code;
  } else {
    reply["message"] = "Join this Standard Event through Ostrel in Zabrio.";
    reply["standardEventCode"] = settings.code;
  }
  return reply;
}

std::optional<Json> own_reply(std::string_view plaintext, const AdvertisedSettings& settings, bool has_handler,
                              Json& request) {
  // Copied for every message so a restart of the event applies from the next message on.
  const AdvertisedSettings::Values values = settings.copy();
  // The strict reader also refuses nesting past 256, which would otherwise exhaust the stack.
  auto parsed = parse_json_strict(plaintext);
  if (!parsed) return request_rejected_reply(kTextUnreadable);
  if (!parsed->is_object()) return request_rejected_reply(kTextIncompatible);
  auto version = parsed->find("protocolVersion");
  if (version == parsed->end() || !is_integer(*version, kProtocolVersion)) {
    return request_rejected_reply(kTextIncompatible);
  }
  auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string()) return request_rejected_reply(kTextUnreadable);
  if (type->get_ref<const std::string&>() == "joinTournament") {
    auto id = parsed->find("requestID");
    if (id == parsed->end() || !id->is_string()) return request_rejected_reply(kTextUnreadable);
    return join_rejected_reply(values, id->get<std::string>());
  }
  if (!has_handler) return request_rejected_reply(kTextUnrecognized);
  request = std::move(*parsed);
  return std::nullopt;
}

std::optional<Json> handler_reply(JudgeHandler& handler, const Json& request, const std::string& connection_id,
                                  const std::string& device_key) {
  JudgeOutcome outcome = handler.on_judge_message(connection_id, request, device_key);
  switch (outcome.kind) {
    case JudgeOutcome::Kind::Reply:
      return std::move(outcome.reply);
    case JudgeOutcome::Kind::NoReply:
      return std::nullopt;
    case JudgeOutcome::Kind::NotHandled:
      break;
  }
  return request_rejected_reply(kTextUnrecognized);
}

std::optional<Json> dispatch_request(std::string_view plaintext, const std::string& connection_id,
                                     const AdvertisedSettings& settings, JudgeHandler* handler,
                                     const std::string& device_key) {
  Json request;
  if (auto reply = own_reply(plaintext, settings, handler != nullptr, request)) return reply;
  return handler_reply(*handler, request, connection_id, device_key);
}

// ---- the connection ----

DeviceConnection::DeviceConnection(int socket_fd, ConnectionContext context)
    : fd_(socket_fd),
      ctx_(std::move(context)),
      id_(new_uuid_v4()),
      queue_(std::make_shared<OutgoingQueue>()),
      started_(Clock::now()) {
  // Items the handler queues before the channel is open wait for it.
  if (ctx_.handler) ctx_.handler->on_judge_connected(id_, queue_);
}

DeviceConnection::~DeviceConnection() { end(); }

void DeviceConnection::end() {
  if (ended_) return;
  ended_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  if (ctx_.handler) ctx_.handler->on_judge_disconnected(id_);
  queue_->close_receiver();
}

DeviceConnection::Progress DeviceConnection::look() {
  if (ctx_.stop->load() || queue_->overflowed()) return Progress::Ended;
  if (framer_.line_overdue(Clock::now())) return Progress::Ended;
  if (!session_.established()) {
    return Clock::now() - started_ > kHandshakeLimit ? Progress::Ended : Progress::Waiting;
  }
  return queue_->empty() ? Progress::Waiting : Progress::NeedsThread;
}

// Sends what the socket takes without waiting; the rest waits in `unsent_` for the thread.
bool DeviceConnection::send_now(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    break;
  }
  unsent_.assign(data.substr(done));
  return true;
}

DeviceConnection::Progress DeviceConnection::on_readable(char* buffer, std::size_t size) {
  const ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Progress::Waiting : Progress::Ended;
  }
  if (n == 0 || !framer_.append(buffer, static_cast<std::size_t>(n))) return Progress::Ended;
  while (auto line = framer_.next_line()) {
    if (!session_.established()) {
      auto hello = accept_secure_handshake(session_, *line, *ctx_.listener_key, *ctx_.network_session_id);
      if (!hello) continue;  // dropped silently; the device may try again within the limit
      device_key_ = device_key_fingerprint(session_);
      hello->push_back('\n');
      if (!send_now(*hello)) return Progress::Ended;
    } else {
      auto plaintext = open_sealed_message_in_place(session_, *line);
      if (!plaintext) return Progress::Ended;
      Json request;
      auto reply = own_reply(*plaintext, *ctx_.settings, ctx_.handler != nullptr, request);
      if (!reply) {
        // Lines after it stay in the framer for the thread, in their order.
        for_handler_ = std::move(request);
        return Progress::NeedsThread;
      }
      if (!seal_message_into(session_, to_json_text(*reply), outgoing_)) return Progress::Ended;
      outgoing_.push_back('\n');
      if (!send_now(outgoing_)) return Progress::Ended;
    }
    if (!unsent_.empty()) return Progress::NeedsThread;
  }
  return look();
}

bool DeviceConnection::handle_line(std::string& line) {
  auto plaintext = open_sealed_message_in_place(session_, line);
  if (!plaintext) return false;
  auto reply = dispatch_request(*plaintext, id_, *ctx_.settings, ctx_.handler.get(), device_key_);
  if (!reply) return true;
  return send_sealed(fd_, session_, to_json_text(*reply), outgoing_, *ctx_.stop, *queue_);
}

void DeviceConnection::serve() {
  // The wake-up signal stays pending while the thread works and ends its next socket wait.
  sigset_t wake_only, outside_wait, wait_mask;
  sigemptyset(&wake_only);
  sigaddset(&wake_only, connection_wake_signal());
  ::pthread_sigmask(SIG_BLOCK, &wake_only, &outside_wait);
  wait_mask = outside_wait;
  sigdelset(&wait_mask, connection_wake_signal());
  queue_->attach_receiver();

  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{0, static_cast<suseconds_t>(kReadWait.count() * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Not zeroed: recv writes what is read.
  std::unique_ptr<char[]> buffer(new char[kReadBufferBytes]);
  const std::atomic<bool>& stop = *ctx_.stop;

  // What the worker left comes first, in the order it was read.
  bool keep = unsent_.empty() || write_all(fd_, unsent_, stop, *queue_);
  unsent_.clear();
  if (keep && for_handler_) {
    auto reply = handler_reply(*ctx_.handler, *for_handler_, id_, device_key_);
    for_handler_.reset();
    if (reply) keep = send_sealed(fd_, session_, to_json_text(*reply), outgoing_, stop, *queue_);
  }
  while (keep) {
    auto line = framer_.next_line();
    if (!line) break;
    keep = handle_line(*line);
  }

  const timespec wait{0, static_cast<long>(std::chrono::nanoseconds(kReadWait).count())};
  while (keep) {
    if (stop.load() || queue_->overflowed() || framer_.line_overdue(Clock::now())) break;
    for (JudgeOutgoing& item : queue_->take_all()) {
      // Counted against the queue's bound until written: a device that stops reading holds no more
      // than the bound, in the queue and in the write together.
      keep = keep && item.kind == JudgeOutgoing::Kind::Message &&
             send_sealed(fd_, session_, item.text, outgoing_, stop, *queue_);
      const std::size_t size = item.text.size();
      std::string().swap(item.text);
      queue_->written(size);
    }
    if (!keep) break;

    pollfd socket_wait{fd_, POLLIN, 0};
    int ready = ::ppoll(&socket_wait, 1, &wait, &wait_mask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0 || socket_wait.revents == 0) continue;

    ssize_t n = ::recv(fd_, buffer.get(), kReadBufferBytes, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    if (!framer_.append(buffer.get(), static_cast<std::size_t>(n))) break;
    while (keep) {
      auto line = framer_.next_line();
      if (!line) break;
      keep = handle_line(*line);
    }
  }

  end();
  // No wake-up can come any more; one still pending is taken here by the no-op handler.
  ::pthread_sigmask(SIG_SETMASK, &outside_wait, nullptr);
}

}  // namespace varnock::local_network
