/*
 * An in-memory credential store that tests can steer. Each call counts itself in a Scope, may be
 * held at a gate the test closes, logs itself, applies an injected failure or a change budget,
 * updates the maps, and finally runs the test's hook outside the lock. Test-side setters such as
 * put() bypass all of this.
 */
#include "platform/fake/fake_credential_store.h"

namespace varnock::platform::fake {

// Tracks how many calls are in progress and the highest count seen, which max_concurrent()
// reports. The destructor runs on every return path, including a gate time-out.
struct FakeCredentialStore::Scope {
  FakeCredentialStore& s;
  explicit Scope(FakeCredentialStore& store) : s(store) {
    std::lock_guard l(s.mu_);
    ++s.inside_;
    if (s.inside_ > s.max_inside_) s.max_inside_ = s.inside_;
  }
  ~Scope() {
    std::lock_guard l(s.mu_);
    --s.inside_;
  }
};

// The caller holds mu_. A failure set for this exact (op, target) comes first and uses none of the
// budget. Otherwise writes and removes draw on the budget: after stop_after_changes(2), two
// changes succeed and the third answers kCredentialClosing until resume().
std::optional<CredentialError> FakeCredentialStore::injected(Op op, const std::string& target) {
  if (auto it = failures_.find({op, target}); it != failures_.end()) return CredentialError{it->second};
  if (op == Op::Read || !changes_left_) return std::nullopt;
  if (*changes_left_ == 0) return CredentialError{kCredentialClosing};
  --*changes_left_;
  return std::nullopt;
}

// The hook is copied under the lock and called outside it, so it may call back into the store
// without deadlock.
void FakeCredentialStore::after(const Call& call) {
  std::function<void(const Call&)> hook;
  {
    std::lock_guard l(mu_);
    hook = hook_;
  }
  if (hook) hook(call);
}

// A gate with an empty target holds every call of its op. Each held call raises gated_ and wakes
// wait_gated(). Without keeps_deadline a call waits until open_gate(). With it, the call answers
// false at the deadline, and its caller then reports a time-out.
bool FakeCredentialStore::pass_gate(Op op, const std::string& target, CredentialDeadline deadline) {
  std::unique_lock l(mu_);
  const auto held = [&] { return gate_ && gate_->first == op && (gate_->second.empty() || gate_->second == target); };
  if (!held()) return true;
  ++gated_;
  gate_cv_.notify_all();
  if (!gate_keeps_deadline_) {
    gate_cv_.wait(l, [&] { return !held(); });
    return true;
  }
  return gate_cv_.wait_until(l, deadline, [&] { return !held(); });
}

Result<std::optional<std::string>, CredentialError> FakeCredentialStore::read(const std::string& target,
                                                                              CredentialDeadline deadline) {
  Scope scope(*this);
  // A gate time-out returns before the call is logged or the hook runs.
  if (!pass_gate(Op::Read, target, deadline)) return varnock::fail(CredentialError{kCredentialTimedOut});
  // The default answer, an empty optional, means no such credential.
  Result<std::optional<std::string>, CredentialError> answer = std::optional<std::string>{};
  {
    std::lock_guard l(mu_);
    calls_.push_back({Op::Read, target});
    if (auto e = injected(Op::Read, target)) {
      answer = varnock::fail(*e);
    } else if (auto it = blobs_.find(target); it != blobs_.end()) {
      answer = std::optional<std::string>(it->second);
    }
  }
  after({Op::Read, target});
  return answer;
}

Result<void, CredentialError> FakeCredentialStore::write(const std::string& target, const std::string& user_name,
                                                         std::string_view blob, CredentialDeadline deadline) {
  Scope scope(*this);
  if (!pass_gate(Op::Write, target, deadline)) return varnock::fail(CredentialError{kCredentialTimedOut});
  Result<void, CredentialError> answer;
  {
    std::lock_guard l(mu_);
    calls_.push_back({Op::Write, target});
    if (auto e = injected(Op::Write, target)) {
      answer = varnock::fail(*e);
    } else if (blob.empty() || blob.size() > kMaxCredentialBlobBytes) {
      answer = varnock::fail(CredentialError{kCredentialInvalidParameter});
    } else {
      blobs_[target] = std::string(blob);
      users_[target] = user_name;
    }
  }
  after({Op::Write, target});
  return answer;
}

Result<void, CredentialError> FakeCredentialStore::remove(const std::string& target, CredentialDeadline deadline) {
  Scope scope(*this);
  if (!pass_gate(Op::Remove, target, deadline)) return varnock::fail(CredentialError{kCredentialTimedOut});
  Result<void, CredentialError> answer;
  {
    std::lock_guard l(mu_);
    calls_.push_back({Op::Remove, target});
    if (auto e = injected(Op::Remove, target)) {
      answer = varnock::fail(*e);
    } else {
      // Erasing a missing target is a no-op, so it succeeds.
      blobs_.erase(target);
      users_.erase(target);
    }
  }
  after({Op::Remove, target});
  return answer;
}

void FakeCredentialStore::fail(Op op, const std::string& target, std::uint32_t code) {
  std::lock_guard l(mu_);
  failures_[{op, target}] = code;
}

void FakeCredentialStore::clear_failures() {
  std::lock_guard l(mu_);
  failures_.clear();
}

void FakeCredentialStore::on_call(std::function<void(const Call&)> hook) {
  std::lock_guard l(mu_);
  hook_ = std::move(hook);
}

// Sets a blob without the size check, the call log or a user name.
void FakeCredentialStore::put(const std::string& target, std::string blob) {
  std::lock_guard l(mu_);
  blobs_[target] = std::move(blob);
}

std::optional<std::string> FakeCredentialStore::blob(const std::string& target) const {
  std::lock_guard l(mu_);
  auto it = blobs_.find(target);
  if (it == blobs_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> FakeCredentialStore::blobs() const {
  std::lock_guard l(mu_);
  return blobs_;
}

std::map<std::string, std::string> FakeCredentialStore::user_names() const {
  std::lock_guard l(mu_);
  return users_;
}

std::vector<FakeCredentialStore::Call> FakeCredentialStore::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

int FakeCredentialStore::max_concurrent() const {
  std::lock_guard l(mu_);
  return max_inside_;
}

std::chrono::milliseconds FakeCredentialStore::time_limit() const {
  std::lock_guard l(mu_);
  return time_limit_;
}

void FakeCredentialStore::set_time_limit(std::chrono::milliseconds limit) {
  std::lock_guard l(mu_);
  time_limit_ = limit;
}

// Only one gate exists at a time; closing again replaces the previous one.
void FakeCredentialStore::close_gate(Op op, const std::string& target, bool keeps_deadline) {
  std::lock_guard l(mu_);
  gate_.emplace(op, target);
  gate_keeps_deadline_ = keeps_deadline;
}

// The broadcast lets held calls see that the gate is gone.
void FakeCredentialStore::open_gate() {
  std::lock_guard l(mu_);
  gate_.reset();
  gate_cv_.notify_all();
}

void FakeCredentialStore::stop_after_changes(std::size_t n) {
  std::lock_guard l(mu_);
  changes_left_ = n;
}

void FakeCredentialStore::resume() {
  std::lock_guard l(mu_);
  changes_left_.reset();
}

// gated_ counts every call ever held, not those held now, so `n` is a running total. The answer is
// false if `limit` passes first.
bool FakeCredentialStore::wait_gated(int n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return gate_cv_.wait_for(l, limit, [&] { return gated_ >= n; });
}

}  // namespace varnock::platform::fake
