#include "updater/update_answer.h"

namespace varnock::updater {

std::optional<UpdateAnswer> parse_update_navigation(const Url& address, std::string_view nonce) {
  if (address.scheme() != "https") return std::nullopt;
  if (address.host() != std::optional<std::string>(kUpdateHost)) return std::nullopt;
  if (address.port()) return std::nullopt;
  const auto& path = address.path_segments();
  if (address.has_opaque_path() || path.size() != 2) return std::nullopt;
  if (path[0] != nonce) return std::nullopt;
  const std::string& verb = path[1];
  if (verb == "ready") return UpdateAnswer::ready();
  auto pairs = parse_form_urlencoded(address.query().value_or(""));
  std::string token = form_value(pairs, "token").value_or("");
  if (!is_answer_token(token)) token.clear();
  if (verb == "install") return UpdateAnswer::install(std::move(token));
  if (verb == "later") return UpdateAnswer::later(std::move(token));
  if (verb != "gate") return std::nullopt;
  if (form_value(pairs, "safe") == "1") return UpdateAnswer::gate(std::nullopt, std::move(token));
  auto reason = form_value(pairs, "reason");
  if (reason && reason->empty()) reason.reset();
  return UpdateAnswer::gate(default_gate_reason(limit_gate_reason(std::move(reason))), std::move(token));
}

bool is_answer_token(std::string_view token) {
  if (token.empty() || token.size() > 20) return false;
  for (char c : token)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> limit_gate_reason(std::optional<std::string> reason) {
  if (!reason) return reason;
  // Texts here are valid UTF-8 (form decoding replaces invalid bytes): count lead bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < reason->size(); ++i) {
    if ((static_cast<unsigned char>((*reason)[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxGateReasonChars) {
      reason->resize(i);
      break;
    }
    ++chars;
  }
  return reason;
}

std::string default_gate_reason(std::optional<std::string> reason) {
  return reason ? std::move(*reason) : std::string(kDefaultGateReason);
}

AnswerSender::AnswerSender(std::shared_ptr<detail::AnswerQueue> q) : q_(std::move(q)) {
  std::lock_guard lock(q_->mu);
  ++q_->senders;
}

AnswerSender::AnswerSender(const AnswerSender& other) : q_(other.q_) {
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  ++q_->senders;
}

AnswerSender& AnswerSender::operator=(const AnswerSender& other) {
  if (this == &other) return *this;
  release();
  q_ = other.q_;
  if (q_) {
    std::lock_guard lock(q_->mu);
    ++q_->senders;
  }
  return *this;
}

AnswerSender& AnswerSender::operator=(AnswerSender&& other) noexcept {
  if (this == &other) return *this;
  release();
  q_ = std::move(other.q_);
  return *this;
}

AnswerSender::~AnswerSender() { release(); }

void AnswerSender::release() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mu);
    --q_->senders;
  }
  q_->cv.notify_all();
  q_.reset();
}

bool AnswerSender::send(UpdateAnswer answer) const {
  if (!q_) return false;
  {
    std::lock_guard lock(q_->mu);
    if (!q_->receiver_alive) return false;
    q_->answers.push_back(std::move(answer));
  }
  q_->cv.notify_all();
  return true;
}

AnswerReceiver::~AnswerReceiver() {
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  q_->receiver_alive = false;
  q_->answers.clear();
}

AnswerReceiver::Received AnswerReceiver::receive() {
  std::unique_lock lock(q_->mu);
  q_->cv.wait(lock, [&] { return !q_->answers.empty() || q_->senders == 0; });
  if (q_->answers.empty()) return {Status::Disconnected, std::nullopt};
  UpdateAnswer a = std::move(q_->answers.front());
  q_->answers.pop_front();
  return {Status::Answer, std::move(a)};
}

AnswerReceiver::Received AnswerReceiver::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(q_->mu);
  bool ready = q_->cv.wait_for(lock, limit, [&] { return !q_->answers.empty() || q_->senders == 0; });
  if (!ready) return {Status::Timeout, std::nullopt};
  if (q_->answers.empty()) return {Status::Disconnected, std::nullopt};
  UpdateAnswer a = std::move(q_->answers.front());
  q_->answers.pop_front();
  return {Status::Answer, std::move(a)};
}

std::pair<AnswerSender, AnswerReceiver> make_answer_channel() {
  auto q = std::make_shared<detail::AnswerQueue>();
  return {AnswerSender(q), AnswerReceiver(q)};
}

UpdateAnswerSlot& UpdateAnswerSlot::instance() {
  static UpdateAnswerSlot slot;
  return slot;
}

void UpdateAnswerSlot::open(std::string nonce, AnswerSender sender) {
  std::lock_guard lock(mu_);
  round_.reset();
  round_.emplace(OpenRound{std::move(nonce), std::move(sender)});
}

void UpdateAnswerSlot::clear() {
  std::lock_guard lock(mu_);
  round_.reset();
}

}  // namespace varnock::updater
