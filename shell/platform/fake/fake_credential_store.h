#pragma once
// In-memory credential store for tests: keeps the 2,560-byte blob limit, records every call and
// injects each failure the real store can produce.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/credential_store.h"

namespace varnock::platform::fake {

class FakeCredentialStore : public CredentialStore {
 public:
  enum class Op { Read, Write, Remove };
  struct Call {
    Op op;
    std::string target;
  };

  Result<std::optional<std::string>, CredentialError> read(const std::string& target,
                                                           CredentialDeadline deadline) override;
  Result<void, CredentialError> write(const std::string& target, const std::string& user_name,
                                      std::string_view blob, CredentialDeadline deadline) override;
  Result<void, CredentialError> remove(const std::string& target, CredentialDeadline deadline) override;
  std::chrono::milliseconds time_limit() const override;

  // Calls without a deadline of their own (tests poking the store directly).
  Result<std::optional<std::string>, CredentialError> read(const std::string& target) {
    return read(target, CredentialDeadline::max());
  }
  Result<void, CredentialError> write(const std::string& target, const std::string& user_name, std::string_view blob) {
    return write(target, user_name, blob, CredentialDeadline::max());
  }
  Result<void, CredentialError> remove(const std::string& target) { return remove(target, CredentialDeadline::max()); }

  // Test controls. A failure is keyed by operation and target; it stays until cleared.
  void fail(Op op, const std::string& target, std::uint32_t code);
  void clear_failures();
  // Called inside every operation, after it took effect and outside the store's lock: lets a test
  // hold one caller in the middle of its work.
  void on_call(std::function<void(const Call&)> hook);
  void put(const std::string& target, std::string blob);  // stored directly, no limit
  std::optional<std::string> blob(const std::string& target) const;
  std::map<std::string, std::string> blobs() const;
  std::map<std::string, std::string> user_names() const;
  std::vector<Call> calls() const;
  // Most callers ever inside the store at once.
  int max_concurrent() const;
  void set_time_limit(std::chrono::milliseconds limit);

  // The gate stands for a question the user never answers: a call of `op` (on `target`, or on any
  // target when empty) waits at it before taking effect, until the gate opens or the call's
  // deadline passes; then it answers kCredentialTimedOut and changes nothing. With
  // `keeps_deadline` false the call waits for the gate alone, as a store that hangs would.
  void close_gate(Op op, const std::string& target = {}, bool keeps_deadline = true);
  void open_gate();
  // Waits until `n` calls in all have waited at the gate; false when they did not within `limit`.
  bool wait_gated(int n, std::chrono::milliseconds limit);
  // Stands for the program killed between two changes: once `n` more writes and removes have taken
  // effect, every later one fails and changes nothing, until `resume`.
  void stop_after_changes(std::size_t n);
  void resume();

 private:
  struct Scope;
  // The failure a call meets instead of taking effect, if any; counts the changes that do.
  std::optional<CredentialError> injected(Op op, const std::string& target);
  void after(const Call& call);
  // False when the call stayed at the gate until its deadline.
  bool pass_gate(Op op, const std::string& target, CredentialDeadline deadline);

  mutable std::mutex mu_;
  std::map<std::string, std::string> blobs_, users_;
  std::map<std::pair<Op, std::string>, std::uint32_t> failures_;
  std::vector<Call> calls_;
  std::function<void(const Call&)> hook_;
  int inside_ = 0, max_inside_ = 0;
  std::chrono::milliseconds time_limit_{kCredentialTimeLimit};
  std::condition_variable gate_cv_;
  std::optional<std::pair<Op, std::string>> gate_;
  int gated_ = 0;
  bool gate_keeps_deadline_ = true;
  std::optional<std::size_t> changes_left_;
};

}  // namespace varnock::platform::fake
