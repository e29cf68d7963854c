#pragma once
// The credential store over the Secret Service (a desktop keyring): one secret item per target.
// Where no Secret Service answers, every call fails with kCredentialNoStore; nothing is kept
// elsewhere. Every keyring call runs asynchronously on the store's own thread and is withdrawn at its deadline
// (a question the keyring shows is dismissed), so no caller waits past it and none waits for another.
#include <chrono>
#include <memory>

#include "platform/credential_store.h"

namespace varnock::platform::linux_impl {

class SecretCredentialStore : public CredentialStore {
 public:
  explicit SecretCredentialStore(std::chrono::milliseconds time_limit = kCredentialTimeLimit);
  ~SecretCredentialStore() override;
  Result<std::optional<std::string>, CredentialError> read(const std::string& target,
                                                           CredentialDeadline deadline) override;
  Result<void, CredentialError> write(const std::string& target, const std::string& user_name,
                                      std::string_view blob, CredentialDeadline deadline) override;
  Result<void, CredentialError> remove(const std::string& target, CredentialDeadline deadline) override;
  // The session bus's own id: the keyring is the one Secret Service on that bus.
  Result<std::optional<std::string>, CredentialError> keyring(CredentialDeadline deadline) override;
  std::chrono::milliseconds time_limit() const override;
  void close() override;

  // Whether a Secret Service answered (once one has, it is the one used from then on).
  bool uses_secret_service();

  // Calls bounded by the store's own limit.
  Result<std::optional<std::string>, CredentialError> read(const std::string& target) {
    return read(target, std::chrono::steady_clock::now() + time_limit());
  }
  Result<void, CredentialError> write(const std::string& target, const std::string& user_name, std::string_view blob) {
    return write(target, user_name, blob, std::chrono::steady_clock::now() + time_limit());
  }
  Result<void, CredentialError> remove(const std::string& target) {
    return remove(target, std::chrono::steady_clock::now() + time_limit());
  }

  struct State;

 private:
  Result<bool, CredentialError> service(CredentialDeadline deadline);
  Result<void, CredentialError> require_service(CredentialDeadline deadline);
  std::unique_ptr<State> state_;
};

std::shared_ptr<CredentialStore> make_secret_credential_store();

}  // namespace varnock::platform::linux_impl
