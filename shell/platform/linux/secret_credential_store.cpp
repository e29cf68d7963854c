#include "platform/linux/secret_credential_store.h"

#include <libsecret/secret.h>

#include <map>
#include <mutex>

namespace varnock::platform::linux_impl {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.zabrio.varnock.engine.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

CredentialError take_error(GError* error) {
  // The keyring's own error code; never zero, so a failure always reads as one.
  const std::uint32_t code = error && error->code > 0 ? static_cast<std::uint32_t>(error->code) : 1;
  if (error) g_error_free(error);
  return CredentialError{code};
}

}  // namespace

struct SecretCredentialStore::State {
  std::once_flag probed;
  bool service = false;
  std::mutex memory_mu;
  std::map<std::string, std::string> memory;
};

SecretCredentialStore::SecretCredentialStore() : state_(std::make_unique<State>()) {}
SecretCredentialStore::~SecretCredentialStore() = default;

bool SecretCredentialStore::uses_secret_service() {
  std::call_once(state_->probed, [this] {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    state_->service = service != nullptr;
    if (service) g_object_unref(service);
    if (error) g_error_free(error);
  });
  return state_->service;
}

Result<std::optional<std::string>, CredentialError> SecretCredentialStore::read(const std::string& target) {
  if (!uses_secret_service()) {
    std::lock_guard l(state_->memory_mu);
    auto it = state_->memory.find(target);
    if (it == state_->memory.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(schema(), nullptr, &error, "target", target.c_str(), nullptr);
  if (error) {
    if (value) secret_value_unref(value);
    return fail(take_error(error));
  }
  if (!value) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string blob(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(blob));
}

Result<void, CredentialError> SecretCredentialStore::write(const std::string& target, const std::string& user_name,
                                                           std::string_view blob) {
  if (blob.empty() || blob.size() > kMaxCredentialBlobBytes) return fail(CredentialError{kCredentialInvalidParameter});
  if (!uses_secret_service()) {
    std::lock_guard l(state_->memory_mu);
    state_->memory[target] = std::string(blob);
    return {};
  }
  // The value object keeps its own copy; the keyring wipes it on release.
  SecretValue* value = secret_value_new(blob.data(), static_cast<gssize>(blob.size()), "application/octet-stream");
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), value, nullptr, &error,
                                        "target", target.c_str(), "user", user_name.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored || error) return fail(take_error(error));
  return {};
}

Result<void, CredentialError> SecretCredentialStore::remove(const std::string& target) {
  if (!uses_secret_service()) {
    std::lock_guard l(state_->memory_mu);
    state_->memory.erase(target);
    return {};
  }
  GError* error = nullptr;
  // Answers false without an error when nothing matched: already absent.
  secret_password_clear_sync(schema(), nullptr, &error, "target", target.c_str(), nullptr);
  if (error) return fail(take_error(error));
  return {};
}

std::shared_ptr<CredentialStore> make_secret_credential_store() {
  return std::make_shared<SecretCredentialStore>();
}

}  // namespace varnock::platform::linux_impl
