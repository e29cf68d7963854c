#pragma once
// The credential store over the Secret Service (a desktop keyring): one secret item per target.
// Where no Secret Service answers, credentials live in this process's memory only, never in a file.
#include <memory>

#include "platform/credential_store.h"

namespace varnock::platform::linux_impl {

class SecretCredentialStore : public CredentialStore {
 public:
  SecretCredentialStore();
  ~SecretCredentialStore() override;
  Result<std::optional<std::string>, CredentialError> read(const std::string& target) override;
  Result<void, CredentialError> write(const std::string& target, const std::string& user_name,
                                      std::string_view blob) override;
  Result<void, CredentialError> remove(const std::string& target) override;

  // Whether a Secret Service answered; decided once, at the first use.
  bool uses_secret_service();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::shared_ptr<CredentialStore> make_secret_credential_store();

}  // namespace varnock::platform::linux_impl
