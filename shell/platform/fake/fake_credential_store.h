#pragma once
// In-memory credential store for tests: keeps the 2,560-byte blob limit, records every call and
// injects each failure the real store can produce.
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

  Result<std::optional<std::string>, CredentialError> read(const std::string& target) override;
  Result<void, CredentialError> write(const std::string& target, const std::string& user_name,
                                      std::string_view blob) override;
  Result<void, CredentialError> remove(const std::string& target) override;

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

 private:
  struct Scope;
  std::optional<CredentialError> injected(Op op, const std::string& target);
  void after(const Call& call);

  mutable std::mutex mu_;
  std::map<std::string, std::string> blobs_, users_;
  std::map<std::pair<Op, std::string>, std::uint32_t> failures_;
  std::vector<Call> calls_;
  std::function<void(const Call&)> hook_;
  int inside_ = 0, max_inside_ = 0;
};

}  // namespace varnock::platform::fake
