#pragma once
// The page's answers to an update offer. The page answers by navigating to the reserved update host;
// the navigation hook reads the address (parse_update_navigation) and hands the answer to the updater
// thread through the answer channel that the open round keeps in UpdateAnswerSlot.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/url.h"

namespace varnock::updater {

// Never resolves on any network: the reserved top-level domain for invalid names.
inline constexpr std::string_view kUpdateHost = "varnock-update.invalid";
inline constexpr std::string_view kDefaultGateReason = "Varnock could not confirm that no work is open.";
inline constexpr std::size_t kMaxGateReasonChars = 300;

struct UpdateAnswer {
  enum class Kind { Ready, Install, Later, Gate };
  Kind kind = Kind::Ready;
  // Gate only: none when the page reports no open work (safe), else why it is not safe.
  std::optional<std::string> reason;
  // The token of the sheet (Install, Later) or the gate request (Gate) answered; empty when the
  // address carried none. The cycle takes an answer only for the request it still waits on.
  std::string token;

  static UpdateAnswer ready() { return {Kind::Ready, std::nullopt, {}}; }
  static UpdateAnswer install(std::string token = {}) { return {Kind::Install, std::nullopt, std::move(token)}; }
  static UpdateAnswer later(std::string token = {}) { return {Kind::Later, std::nullopt, std::move(token)}; }
  static UpdateAnswer gate(std::optional<std::string> reason, std::string token = {}) {
    return {Kind::Gate, std::move(reason), std::move(token)};
  }
  bool operator==(const UpdateAnswer&) const = default;
};

// A request token as the cycle writes it: decimal digits, at most 20.
bool is_answer_token(std::string_view token);

// An answer of the round named by `nonce`, or none when the address is not one.
std::optional<UpdateAnswer> parse_update_navigation(const Url& address, std::string_view nonce);

// The text cut to its first 300 Unicode scalar values; none stays none.
std::optional<std::string> limit_gate_reason(std::optional<std::string> reason);
// The text, or the default sentence when there is none.
std::string default_gate_reason(std::optional<std::string> reason);

// One round's first-in-first-out answer channel, without a bound: sending never blocks.
namespace detail {
struct AnswerQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<UpdateAnswer> answers;
  bool receiver_alive = true;
  int senders = 0;
};
}  // namespace detail

class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<detail::AnswerQueue> q);
  AnswerSender(const AnswerSender& other);
  AnswerSender& operator=(const AnswerSender& other);
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&& other) noexcept;
  ~AnswerSender();
  // False, dropping the answer, once the receiver is gone.
  bool send(UpdateAnswer answer) const;

 private:
  void release();
  std::shared_ptr<detail::AnswerQueue> q_;
};

class AnswerReceiver {
 public:
  enum class Status { Answer, Timeout, Disconnected };
  struct Received {
    Status status;
    std::optional<UpdateAnswer> answer;
  };
  explicit AnswerReceiver(std::shared_ptr<detail::AnswerQueue> q) : q_(std::move(q)) {}
  AnswerReceiver(const AnswerReceiver&) = delete;
  AnswerReceiver& operator=(const AnswerReceiver&) = delete;
  AnswerReceiver(AnswerReceiver&&) noexcept = default;
  ~AnswerReceiver();
  // The next answer; Disconnected once the queue is empty and no sender is left.
  Received receive();
  Received receive_for(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<detail::AnswerQueue> q_;
};

std::pair<AnswerSender, AnswerReceiver> make_answer_channel();

// The open round as the navigation hook sees it.
struct OpenRound {
  std::string nonce;
  AnswerSender sender;
};

// One process-wide value under a lock: empty, or the open round's nonce and sending end.
class UpdateAnswerSlot {
 public:
  static UpdateAnswerSlot& instance();
  // The updater thread alone fills and empties the slot.
  void open(std::string nonce, AnswerSender sender);
  void clear();
  // Runs `fn` on the slot's content under its lock; keep `fn` short and non-blocking.
  template <typename F>
  auto with_round(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(round_ ? &*round_ : static_cast<OpenRound*>(nullptr));
  }

 private:
  std::mutex mu_;
  std::optional<OpenRound> round_;
};

}  // namespace varnock::updater
